/*
 * Reads a finished run's output for refusals, then sorts and words them for a report.
 * DetectPermissionDenials first parses each stream as one JSON event per line, which gives exact
 * tools and commands. Only if that finds nothing, and the kind is not claude, does it search plain
 * text for set phrases beside a tool name. The resulting list can be handed to
 * UnclassifiedDenials, which leans on PermForTool, and to SummarizeDenied. Apart from constant
 * tables built on first use, nothing is kept between calls.
 */
#include "enforce/denials.h"

#include <re2/re2.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "selection/kinds.h"
#include "vocab/text_util.h"

namespace enforce {
namespace {

using base::Json;
using vocab::text::TrimSpace;

std::vector<std::string_view> Lines(std::string_view text) { return vocab::text::Split(text, '\n'); }

bool Has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A JSON object from a trimmed line that begins with "{"; none otherwise.
std::optional<Json> EventOf(std::string_view raw) {
  const std::string_view line = TrimSpace(raw);
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto j = base::ParseJson(line);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// A missing key, a value of another type and a non-object all give "", so callers need only test
// for emptiness.
std::string Str(const Json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// The pointer leads into `o`, so the parsed event must outlive it. A key holding JSON null still
// gives a non-null pointer, which is why callers check the type next.
const Json* Obj(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() ? &*it : nullptr;
}

// The cast matters: isalnum on a negative char is undefined, and bytes of UTF-8 text are negative
// where char is signed.
bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// DenialToolOnLine takes the first entry in list order, not the leftmost in the line. "command
// denied for bash" thus gives bash, because "command" comes later here.
const std::vector<std::string_view>& DenialToolWords() {
  static const std::vector<std::string_view> v = {"run_shell_command", "write_file", "edit_file", "read_file", "replace",
                                                  "shell",             "bash",       "edit",      "write",     "exec",
                                                  "execute",           "command",    "tool",      "mcp__",     "marrowbay_"};
  return v;
}

// Keys are in the form PermForTool looks up: lower case and without "__", since it cuts a name
// after the last one. The single "_" in marrowbay_exec survives that cut.
const std::map<std::string, std::string, std::less<>>& ToolPermVocabulary() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"edit", "write"},          {"write", "write"},          {"notebookedit", "write"},
      {"multiedit", "write"},     {"bash", "exec"},            {"shell", "exec"},
      {"monitor", "exec"},        {"notebookread", "read"},    {"glob", "read"},
      {"lsp", "read"},            {"designsync", "web"},       {"skill", "exec"},
      {"task", "exec"},           {"webfetch", "web"},         {"websearch", "web"},
      {"patch", "write"},         {"apply_patch", "write"},    {"grep", "read"},
      {"execute", "exec"},        {"marrowbay_read", "read"},  {"marrowbay_write", "write"},
      {"marrowbay_edit", "write"}, {"marrowbay_exec", "exec"}, {"marrowbay_glob", "read"},
      {"marrowbay_lsp", "read"},  {"marrowbay_dispatch", "exec"}, {"marrowbay_plan_workflow", "exec"},
      {"run_shell_command", "exec"}, {"write_file", "write"},  {"replace", "write"},
      {"notebook_edit", "write"}, {"read_file", "read"},       {"web_fetch", "web"},
      {"read_many_files", "read"}, {"search_file_content", "read"}, {"read", "read"},
      {"exec", "exec"},           {"edit_file", "write"},
  };
  return m;
}

// Lines that matter to the Claude detector (the escape "\u" can hide a key).
bool MayMatter(std::string_view line) {
  return Has(line, "tool_use") || Has(line, "result") || Has(line, "permission_denied") || Has(line, "\\u");
}

}  // namespace

// Entries must be lower case, because they are searched for in a lower-cased line.
const std::vector<std::string_view>& ApprovalPhrases() {
  static const std::vector<std::string_view> v = {"requires approval", "permission denied for tool", "needs your approval",
                                                  "approval required"};
  return v;
}

const std::vector<std::string_view>& DenyPhrases() {
  static const std::vector<std::string_view> v = {"matching deny rule", "denied in read-only", "not allowed in read-only",
                                                  "denied by sandbox"};
  return v;
}

std::vector<DeniedCommand> DetectClaudeDenials(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return {};
  std::vector<std::string_view> lines = Lines(text);
  // Tool-use id to the command the assistant asked to run.
  std::map<std::string, std::string> commands;
  // Commands are gathered from the whole stream first, because both loops below look them up by
  // id.
  for (auto line : lines) {
    if (!Has(line, "tool_use") && !Has(line, "\\u")) continue;
    auto ev = EventOf(line);
    if (!ev || Str(*ev, "type") != "assistant") continue;
    const Json* msg = Obj(*ev, "message");
    const Json* content = msg ? Obj(*msg, "content") : nullptr;
    if (!content || !content->is_array()) continue;
    for (const auto& block : *content) {
      if (Str(block, "type") != "tool_use") continue;
      const std::string id = Str(block, "id");
      const Json* input = Obj(block, "input");
      const std::string cmd = input ? Str(*input, "command") : "";
      if (!id.empty() && !cmd.empty()) commands[id] = cmd;
    }
  }
  auto recorded = [&commands](const std::string& id) {
    auto it = commands.find(id);
    return it == commands.end() ? std::string() : it->second;
  };
  // Searching from the end lets the last result event decide alone: its list is returned even when
  // empty or absent, and refusals reported during the run are then not consulted.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!MayMatter(*it)) continue;
    auto ev = EventOf(*it);
    if (!ev || Str(*ev, "type") != "result") continue;
    std::vector<DeniedCommand> out;
    const Json* denials = Obj(*ev, "permission_denials");
    if (denials && denials->is_array()) {
      for (const auto& d : *denials) {
        DeniedCommand c;
        c.Tool = Str(d, "tool_name");
        const Json* input = Obj(d, "tool_input");
        c.Command = input ? Str(*input, "command") : "";
        if (c.Command.empty()) c.Command = recorded(Str(d, "tool_use_id"));
        c.Reason = "This command requires approval";
        out.push_back(std::move(c));
      }
    }
    return out;
  }
  std::vector<DeniedCommand> out;
  std::set<std::string> seen;
  for (auto line : lines) {
    if (!Has(line, "permission_denied") && !Has(line, "\\u")) continue;
    auto ev = EventOf(line);
    if (!ev || Str(*ev, "type") != "system" || Str(*ev, "subtype") != "permission_denied") continue;
    const std::string id = Str(*ev, "tool_use_id");
    // Repeats are recognised by id, not by text, so the same command refused under two ids counts
    // twice.
    if (!seen.insert(id).second) continue;
    out.push_back({Str(*ev, "tool_name"), recorded(id), Str(*ev, "message")});
  }
  return out;
}

bool ContainsWord(std::string_view text, std::string_view word) {
  // The call to back() below needs a non-empty word.
  if (word.empty()) return false;
  // A rejected match moves the search on by one character. In "bashful bash" the match at 0 fails
  // on the "f" after it, and the one at 8 succeeds.
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (at > 0 && WordChar(text[at - 1])) continue;
    const size_t end = at + word.size();
    if (word.back() != '_' && end < text.size() && WordChar(text[end])) continue;
    return true;
  }
  return false;
}

ToolOnLine DenialToolOnLine(std::string_view lowered) {
  for (auto w : DenialToolWords()) {
    if (!ContainsWord(lowered, w)) continue;
    // These words show that a tool was refused but not which one, so `named` is true with an empty
    // name and the refusal is still reported.
    if (w == "command" || w == "tool") return {"", true};
    return {std::string(w), true};
  }
  // Takes a quoted name of 1 to 61 characters. The character after the closing quote must not be a
  // colon, so a JSON key such as "x": is not read as a tool.
  static const RE2 quoted(R"re(["'`]([A-Za-z_][A-Za-z0-9_. \-]{0,60})["'`](?:[^:]|$))re");
  std::string name;
  if (RE2::PartialMatch(re2::StringPiece(lowered.data(), lowered.size()), quoted, &name)) {
    return {std::string(TrimSpace(name)), true};
  }
  return {};
}

bool IsToolAnnounceLine(std::string_view line) {
  auto ev = EventOf(line);
  return ev && Str(*ev, "type") == "system" && Str(*ev, "subtype") == "init";
}

std::string StripToolAnnounceLines(std::string_view text) {
  std::vector<std::string_view> kept;
  for (auto line : Lines(text)) {
    if (!IsToolAnnounceLine(line)) kept.push_back(line);
  }
  return vocab::text::Join(kept, "\n");
}

std::vector<DeniedCommand> DetectGenericDenials(std::string_view text, const std::vector<std::string_view>& phrases) {
  // `t` and `lines` are views into this string, so it has to live until the function returns.
  const std::string stripped = StripToolAnnounceLines(text);
  const std::string_view t = TrimSpace(stripped);
  if (t.empty()) return {};
  std::vector<std::string_view> lines = Lines(t);
  // With 201 lines this is 1, so just the oldest is skipped. Trimming came first, so blank lines
  // at the end use up none of the 200.
  const size_t first = lines.size() > 200 ? lines.size() - 200 : 0;
  for (size_t i = first; i < lines.size(); ++i) {
    const std::string low = vocab::text::AsciiLower(lines[i]);
    for (auto p : phrases) {
      if (!Has(low, p)) continue;
      ToolOnLine tool = DenialToolOnLine(low);
      // One refusal at most is reported, from the earliest matching line. The tool name is
      // lower-cased, while the reason keeps the line's own case.
      if (tool.named) return {{tool.tool, "", std::string(TrimSpace(lines[i]))}};
      // The tool search depends on the line alone, so another phrase on it could not change the
      // answer.
      break;
    }
  }
  return {};
}

std::vector<DeniedCommand> DetectPermissionDenials(std::string_view kind, std::string_view stdoutText,
                                                   std::string_view stderrText) {
  if (auto d = DetectClaudeDenials(stdoutText); !d.empty()) return d;
  if (auto d = DetectClaudeDenials(stderrText); !d.empty()) return d;
  // Claude's refusals are taken from its events only; ordinary text that happens to mention an
  // approval must not count as one.
  if (selection::CanonicalRuntimeKind(kind) == "claude") return {};
  if (auto d = DetectGenericDenials(stderrText, ApprovalPhrases()); !d.empty()) return d;
  return DetectGenericDenials(stdoutText, DenyPhrases());
}

std::string PermForTool(std::string_view tool) {
  std::string t = vocab::text::AsciiLower(TrimSpace(tool));
  if (t.empty()) return "";
  // "mcp__srv__bash" has its last "__" at 8, so the text from 10 on, "bash", is looked up.
  if (size_t at = t.rfind("__"); at != std::string::npos) t = t.substr(at + 2);
  auto it = ToolPermVocabulary().find(t);
  return it == ToolPermVocabulary().end() ? "" : it->second;
}

std::vector<std::string> UnclassifiedDenials(const std::vector<DeniedCommand>& denied) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& d : denied) {
    // A refusal is left out as soon as it has a command or a tool of known tier; either is enough
    // to classify it.
    if (!TrimSpace(d.Command).empty() || !PermForTool(d.Tool).empty()) continue;
    std::string name(TrimSpace(d.Tool));
    if (name.empty()) name = "（Runtime 连工具名都没给）";
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

std::string SummarizeDenied(const std::vector<DeniedCommand>& denied) {
  std::vector<std::string> items;
  std::set<std::string> seen;
  for (const auto& d : denied) {
    std::string item;
    if (!TrimSpace(d.Command).empty()) {
      item = "`" + d.Command + "`";
    } else if (!TrimSpace(d.Tool).empty()) {
      item = d.Tool;
    } else {
      continue;
    }
    // Compared exactly, spaces included: "make test" and " make test" remain two items. The first
    // occurrence sets the order.
    if (seen.insert(item).second) items.push_back(item);
  }
  if (items.empty()) return "一条命令（Runtime 没有给出原文）";
  return vocab::text::Join(items, "、");
}

}  // namespace enforce
