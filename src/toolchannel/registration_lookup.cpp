/*
 * Recovers the command line of the marrowbay server from a run's arguments and environment
 * overlay. ResolveMarrowbayRegistration tries the sources in a fixed order, returns at the first
 * hit and adds the label; the readers it calls fill in only command_line and found. JSON, whether
 * from a file or straight from an environment value, ends up in MarrowbayFromJSON, while Codex
 * settings go through the two TOML parsers. A blank, unreadable or malformed source counts as not
 * found, so no error reaches the caller.
 */
#include "toolchannel/registration_lookup.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/json.h"
#include "platform/file.h"
#include "vocab/text_util.h"

namespace toolchannel {

namespace text = vocab::text;
namespace fs = std::filesystem;

namespace {

// Both keys end with the '=', so a prefix match leaves exactly the value; they must stay equal to
// what CodexMCPConfigArgs writes.
constexpr std::string_view kCommandKey = "mcp_servers.marrowbay.command=";
constexpr std::string_view kArgsKey = "mcp_servers.marrowbay.args=";

// A JSON value in its plain text form: a text as it is, numbers in their
// shortest form, null as "<nil>".
std::string PlainText(const base::Json& v) {
  // Taken before WriteJson, which would put a text in quotes; the number 7 comes out as "7" either
  // way.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  return base::WriteJson(v);
}


}  // namespace

FoundRegistration MarrowbayFromJSON(std::string_view content) {
  FoundRegistration out;
  if (content.empty()) return out;
  auto doc = base::ParseJson(content);
  if (!doc.ok() || !doc->is_object()) return out;
  // A failed check moves on to the next member, so an unusable mcpServers entry does not hide a
  // good one under mcp.
  for (const char* member : {"mcpServers", "mcp"}) {
    auto servers = doc->find(member);
    if (servers == doc->end() || !servers->is_object()) continue;
    auto entry = servers->find("marrowbay");
    if (entry == servers->end() || !entry->is_object()) continue;
    auto cmd = entry->find("command");
    if (cmd == entry->end()) continue;
    if (cmd->is_array()) {
      std::vector<std::string> line;
      for (const auto& x : *cmd) line.push_back(PlainText(x));
      // Emptiness is tested first because front() needs an element. Only the program must be
      // non-blank; blank arguments stay, so the later ones keep their positions.
      if (line.empty() || text::TrimSpace(line.front()).empty()) continue;
      out.command_line = std::move(line);
      out.found = true;
      return out;
    }
    if (cmd->is_string() && !text::TrimSpace(cmd->get<std::string>()).empty()) {
      out.command_line.push_back(cmd->get<std::string>());
      if (auto args = entry->find("args"); args != entry->end() && args->is_array()) {
        for (const auto& x : *args) out.command_line.push_back(PlainText(x));
      }
      out.found = true;
      return out;
    }
  }
  return out;
}

FoundRegistration MarrowbayFromConfigFile(std::string_view path) {
  const std::string p(text::TrimSpace(path));
  // A leading '-' marks an option, which is turned away before the disk is touched.
  if (p.empty() || p.front() == '-') return {};
  auto data = platform::ReadStateFile(p);
  if (!data.ok()) return {};
  return MarrowbayFromJSON(*data);
}

std::string ParseTOMLStringValue(std::string_view raw) {
  std::string_view s = text::TrimSpace(raw);
  // A TOML literal string has no escapes, so its inside is taken as it stands. The size check
  // keeps a lone quote from serving as both ends.
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') return std::string(s.substr(1, s.size() - 2));
  // Double-quoted text has its escapes resolved by the JSON parser. A bare word gives an empty
  // text, which MarrowbayFromCodexArgs takes as no command.
  auto j = base::ParseJson(s);
  if (!j.ok() || !j->is_string()) return {};
  return j->get<std::string>();
}

std::vector<std::string> ParseTOMLStringArrayValue(std::string_view raw) {
  std::string_view s = text::TrimSpace(raw);
  std::vector<std::string> out;
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return out;
  bool open = false;
  char close = 0;
  std::string cur;
  // Outside quotes, commas and spaces are skipped; inside, characters collect until the same quote
  // returns, so "it's" keeps its apostrophe. A text left open at the end is dropped.
  for (char c : s.substr(1, s.size() - 2)) {
    if (!open) {
      if (c == '\'' || c == '"') {
        open = true;
        close = c;
        cur.clear();
      }
      continue;
    }
    if (c == close) {
      out.push_back(cur);
      open = false;
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

FoundRegistration MarrowbayFromCodexArgs(const std::vector<std::string>& args) {
  std::string command;
  std::vector<std::string> list;
  // The two settings may come in either order, and a repeated one replaces the earlier value.
  for (const auto& a : args) {
    if (a.compare(0, kCommandKey.size(), kCommandKey) == 0) {
      command = ParseTOMLStringValue(std::string_view(a).substr(kCommandKey.size()));
    } else if (a.compare(0, kArgsKey.size(), kArgsKey) == 0) {
      list = ParseTOMLStringArrayValue(std::string_view(a).substr(kArgsKey.size()));
    }
  }
  FoundRegistration out;
  if (text::TrimSpace(command).empty()) return out;
  out.command_line.push_back(command);
  out.command_line.insert(out.command_line.end(), list.begin(), list.end());
  out.found = true;
  return out;
}

FoundRegistration ResolveMarrowbayRegistration(const std::vector<std::string>& args,
                                               const std::map<std::string, std::string>& env) {
  if (auto r = MarrowbayFromCodexArgs(args); r.found) {
    r.label = "codex -c mcp_servers.marrowbay";
    return r;
  }
  for (const auto& a : args) {
    if (auto r = MarrowbayFromConfigFile(a); r.found) {
      r.label = "配置文件 " + fs::path(std::string(text::TrimSpace(a))).filename().string();
      return r;
    }
  }
  for (const auto& [name, value] : env) {  // std::map: ascending byte order of names
    // Inline JSON is tried first; a path does not parse as a JSON object and falls through to the
    // folder and file checks.
    if (auto r = MarrowbayFromJSON(value); r.found) {
      r.label = "环境变量 " + name + "（内联配置）";
      return r;
    }
    if (platform::IsFolder(value)) {
      for (const char* file : {"settings.json", "mcp.json", "config.json", ".gemini/settings.json"}) {
        if (auto r = MarrowbayFromConfigFile((fs::path(value) / file).string()); r.found) {
          r.label = "环境变量 " + name + " → " + file;
          return r;
        }
      }
      continue;
    }
    if (auto r = MarrowbayFromConfigFile(value); r.found) {
      r.label = "环境变量 " + name;
      return r;
    }
  }
  return {};
}

}  // namespace toolchannel
