/*
 * Builds the command line for one run of the program and turns its JSON-lines output into an
 * answer, progress items and token usage. Parse takes the whole output in one call, while
 * ProgressInto takes one line at a time; both decode through DecodeCodexEvent, which reads a
 * different set of fields for each. Parse keeps nothing between calls, whereas ProgressInto
 * changes tests_ and usage_, so it needs the lines in stream order and once each. The remaining
 * methods supply the arguments and rules for sandbox, permissions and the tool channel.
 */
#include "runtimes/codex_adapter.h"

#include <nlohmann/json.hpp>

#include "runtimes/capabilities.h"
#include "runtimes/event_json.h"
#include "runtimes/progress_phrases.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace text = vocab::text;

namespace {
// The equals sign belongs to the key, so a longer key that merely starts with sandbox_mode does
// not match.
constexpr std::string_view kSandboxKey = "sandbox_mode=";
constexpr const char* kFullAccess = "sandbox_mode=danger-full-access";

// Both slash kinds separate. Trailing ones are dropped first, so "/w/src/" gives "src"; the size
// check leaves one character, so "/" alone ends as empty text.
std::string_view LastElement(std::string_view p) {
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  std::size_t k = p.find_last_of("/\\");
  return k == std::string_view::npos ? p : p.substr(k + 1);
}
}  // namespace

CapabilitySet CodexAdapter::Capabilities() const { return CodexCapabilities(); }

// The order matters: the caller's extra arguments follow exec directly and so stay ahead of the
// resume subcommand. The prompt in spec.Text is not placed in the arguments, because it travels on
// standard input (see PromptOnStdin).
PreparedCommand CodexAdapter::Command(const platform::CancelToken& ctx, const RunSpec& spec) const {
  PreparedCommand c;
  c.program = spec.Bin;
  c.args.push_back("exec");
  c.args.insert(c.args.end(), spec.Extra.begin(), spec.Extra.end());
  c.args.insert(c.args.end(), {"--json", "--skip-git-repo-check"});
  if (!spec.Resume.empty()) c.args.insert(c.args.end(), {"resume", spec.Resume});
  // "--" ends the options and "-" stands for standard input as the prompt.
  c.args.insert(c.args.end(), {"--", "-"});
  c.dir = spec.Dir;
  c.cancel = ctx;
  return c;
}

// The usage-limit text is matched exactly as written and is tried first; the directory messages
// are matched in lower case. Empty text means that no known cause was recognised.
std::string CodexAdapter::ExplainFailure(std::string_view t) const {
  if (text::Contains(t, "usage limit")) {
    return "Codex 的额度用尽了，这不是这句话本身的问题。等额度恢复、换账号，或用 `--runtime \"codex -c "
           "model_provider=…\"` 指向别的模型来源。";
  }
  // The program starts this sentence with a capital letter; match either case.
  const std::string lower = text::AsciiLower(t);
  if (text::Contains(lower, "not inside a trusted directory") || text::Contains(lower, "not inside a git repo")) {
    return "Codex 拒绝在这个目录里跑。Marrowbay 已经带了 --skip-git-repo-check，若仍被拒，多半是 "
           "~/.codex/config.toml 里另有限制。";
  }
  return {};
}

std::vector<std::string> CodexAdapter::LogHints() const { return ExpandHome({"~/.codex/sessions"}); }

// The flag's bool tells whether a value follows it: "-s read-only" goes as a pair, "--json" alone.
// These settings are the adapter's own, so ScrubOwned takes them out of a caller's arguments.
OwnedArgs CodexAdapter::Owned() const {
  OwnedArgs o;
  o.flags = {
      {"--sandbox", true},  {"-s", true},     {"--dangerously-bypass-approvals-and-sandbox", false},
      {"--approve-for-me", false}, {"--json", false}, {"--output-last-message", true},
      {"-o", true},         {"--skip-git-repo-check", false},
  };
  o.configKeys = {"sandbox_mode", "approval_policy", "default_permissions", "developer_instructions"};
  o.configKeyPrefixes = {"permissions.marrowbay_task."};
  return o;
}

namespace {

// Typed fields of an event line, read in one pass over each object; a field
// of the wrong type fails the line, as for every record.
struct CodexItem {
  // These views own nothing: they must be used while the decoded document of the line is alive,
  // and copied if they are to outlast it.
  std::string_view id, type, text, message, command, output, status;
  // Empty when the event gives no exit code, which ProgressInto must tell apart from exit code 0.
  std::optional<long long> exit_code;
  bool has_changes = false;
  base::JsonView changes;
};

struct CodexEvent {
  std::string_view type, thread_id, message;
  bool has_item = false, has_error = false, has_usage = false;
  CodexItem item;
  std::string_view error_message;
  long long in = 0, cached = 0, cache_write = 0, out = 0;
};

// `full`: the item's command fields and the usage are read too (progress);
// otherwise only what the answer needs, as the answer reader always did.
bool DecodeCodexEvent(base::JsonView j, bool full, CodexEvent* e) {
  // The positions in this list are the indexes used on f below, so a name may only be added or
  // moved together with them.
  static constexpr std::array<std::string_view, 6> kEvent = {"type", "thread_id", "message", "item", "error", "usage"};
  const auto f = ej::Fields(j, kEvent);
  // An absent field passes and leaves its default; "turn.started" without a thread_id still
  // decodes. On a false return *e may be half filled, so callers drop it.
  if (!ej::StrOf(f[0], &e->type)) return false;
  if (!full && (!ej::StrOf(f[1], &e->thread_id) || !ej::StrOf(f[2], &e->message))) return false;
  // Usage is read for progress only, so a malformed usage object costs a progress line but does
  // not make Parse skip the event.
  if (full && !f[5].absent()) {
    static constexpr std::array<std::string_view, 4> kUsage = {"input_tokens", "cached_input_tokens",
                                                               "cache_write_input_tokens", "output_tokens"};
    const auto u = ej::Fields(f[5], kUsage);
    if (!f[5].is_object() || !ej::IntOf(u[0], &e->in) || !ej::IntOf(u[1], &e->cached) ||
        !ej::IntOf(u[2], &e->cache_write) || !ej::IntOf(u[3], &e->out)) {
      return false;
    }
    e->has_usage = true;
  }
  if (!f[3].absent()) {
    static constexpr std::array<std::string_view, 9> kItem = {
        "id", "type", "text", "message", "command", "aggregated_output", "exit_code", "status", "changes"};
    const auto i = ej::Fields(f[3], kItem);
    CodexItem& it = e->item;
    if (!f[3].is_object() || !ej::StrOf(i[0], &it.id) || !ej::StrOf(i[1], &it.type) || !ej::StrOf(i[2], &it.text)) {
      return false;
    }
    if (!full && !ej::StrOf(i[3], &it.message)) return false;
    if (full) {
      if (!ej::StrOf(i[4], &it.command) || !ej::StrOf(i[5], &it.output) || !ej::OptIntOf(i[6], &it.exit_code) ||
          !ej::StrOf(i[7], &it.status)) {
        return false;
      }
      if (!i[8].absent()) {
        if (!i[8].is_array()) return false;
        for (base::JsonView c : i[8]) {
          // A null entry is accepted here and still counts in size(), so ProgressInto has to
          // handle it when it walks the list again.
          if (c.is_null()) continue;
          static constexpr std::array<std::string_view, 2> kChange = {"path", "kind"};
          const auto ch = ej::Fields(c, kChange);
          std::string_view path, kind;
          // The two values are read only to check their types; ProgressInto fetches the path again
          // from the kept list.
          if (!c.is_object() || !ej::StrOf(ch[0], &path) || !ej::StrOf(ch[1], &kind)) return false;
        }
        it.has_changes = i[8].size() > 0;
        it.changes = i[8];
      }
    }
    e->has_item = true;
  }
  if (!full && !f[4].absent()) {
    if (!f[4].is_object() || !ej::Str(f[4], "message", &e->error_message)) return false;
    e->has_error = true;
  }
  return true;
}

}  // namespace

// Agent messages win over a failure, and a failure wins over nothing. The raw output is the answer
// only if no line decoded as an event: plain "  just text" gives "just text", while a lone
// "turn.started" gives an empty answer.
ParsedAnswer CodexAdapter::Parse(std::string_view out) const {
  bool events = false;
  // Holds a copy, since the view in the event ends with its line. A later failure replaces an
  // earlier one.
  std::string failure;
  std::string session;
  // The messages joined by a blank line as they come; each is trimmed and
  // not empty, so the whole needs no trimming.
  std::string texts;
  // With no final line feed, end becomes out.size() and start moves one past it, which ends the
  // loop after the last line. Empty output makes one pass over an empty line.
  for (std::size_t start = 0; start <= out.size();) {
    std::size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = text::TrimSpace(out.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() != '{') continue;
    // Once the output is known to be events, only these types (and a
    // message of this item type) change the answer: a line that cannot
    // spell one of them is not read.
    if (events && !ej::MayHoldString(line, {"agent_message", "error", "turn.failed", "thread.started"})) continue;
    auto jd = ej::DecodeObjectInside(line, out);
    if (!jd) continue;
    CodexEvent e;
    if (!DecodeCodexEvent(jd->root(), /*full=*/false, &e)) continue;
    // Set for event types that add nothing to the answer as well, which is why the filter above
    // has to wait for the first decoded event.
    events = true;
    if (e.type == "error") {
      if (!e.message.empty()) failure = e.message;
    } else if (e.type == "turn.failed") {
      if (e.has_error) failure = e.error_message;
    } else if (e.type == "item.completed") {
      std::string_view t = text::TrimSpace(e.item.text);
      if (e.item.type == "agent_message" && !t.empty()) {
        if (!texts.empty()) texts += "\n\n";
        texts += t;
      }
    } else if (e.type == "thread.started") {
      // The last thread.started wins: ids "a" then "b" give "b".
      session = e.thread_id;
    }
  }
  std::string answer = std::move(texts);
  if (answer.empty()) answer = std::string(text::TrimSpace(failure));
  // Without the check on events, a run that produced events but no message would return its raw
  // JSON lines as the answer.
  if (answer.empty() && !events) answer = std::string(text::TrimSpace(out));
  return {answer, session};
}

ProgressItem CodexAdapter::Progress(std::string_view line) { return FirstProgressOf(*this, line); }

void CodexAdapter::ProgressInto(std::string_view raw, ProgressList& out) {
  std::string_view line = text::TrimSpace(raw);
  if (line.empty() || line.front() != '{') return;
  auto jd = ej::DecodeObject(line);
  if (!jd) return;
  CodexEvent e;
  if (!DecodeCodexEvent(jd->root(), /*full=*/true, &e)) return;
  const std::string_view type = e.type;
  const CodexItem& item = e.item;

  if (type == "turn.completed" && e.has_usage) {
    // The program's input count includes the cached tokens, so they are taken out to avoid
    // counting them twice: 160 in with 100 cached adds 60 to In and 100 to CacheRead. A cached
    // count above the input is held at 0 fresh tokens.
    long long fresh = e.in - e.cached;
    if (fresh < 0) fresh = 0;
    // Added rather than assigned, so a stream with several completed turns gives their sum.
    usage_.Tokens.In += fresh;
    usage_.Tokens.CacheRead += e.cached;
    usage_.Tokens.CacheWrite += e.cache_write;
    usage_.Tokens.Out += e.out;
    return;
  }
  if (!e.has_item) return;
  // Each item is written in the list's next slot and taken back when it
  // has no action.
  if (item.type == "agent_message") {
    std::string_view t = text::TrimSpace(item.text);
    if (t.empty()) return;
    ProgressItem& p = out.Add();
    ClipProgressTo(p.action, t);
    if (p.action.empty()) return out.PopBack();
    p.kind.assign("think");
    return;
  }
  if (item.type == "command_execution") {
    const std::string_view cmd = text::TrimSpace(item.command);
    if (type == "item.started") {
      // The shell wrapper is removed only for this decision: "/bin/zsh -lc 'npm test'" counts as a
      // test, yet the detail shows the command with its wrapper.
      const bool is_test = LooksLikeTest(UnwrapShell(cmd));
      // Only a test with an id can be matched to its completion later. Without one the start is
      // still shown, but no outcome follows.
      if (!item.id.empty() && is_test) tests_.emplace(item.id);
      ProgressItem& p = out.Add();
      p.kind.assign(is_test ? "test" : "shell");
      p.action.assign("跑 shell 命令");
      ClipDetailTo(p.detail, cmd);
      return;
    }
    if (type == "item.completed") {
      auto it = item.id.empty() ? tests_.end() : tests_.find(item.id);
      // Ordinary commands end here, since their ids were not stored. A completion without an exit
      // code also leaves the id in place, so a later one that has the code can still report.
      if (it == tests_.end() || !item.exit_code) return;
      // Erased once reported, so a repeated completion of the same id gives no second outcome.
      tests_.erase(it);
      const bool failed = *item.exit_code != 0;
      ProgressItem& p = out.Add();
      p.kind.assign(failed ? "test_fail" : "test_pass");
      p.action.assign(failed ? "测试失败" : "测试通过");
      ClipDetailTo(p.detail, text::TrimSpace(item.output));
    }
    return;
  }
  // Taken at the start only, so the completion of the same change does not list the files again.
  if (item.type == "file_change" && type == "item.started" && item.has_changes) {
    std::vector<std::string_view> names, paths;
    for (base::JsonView c : item.changes) {
      // A null entry stands for a change without a path.
      const std::string_view path = c.is_null() ? std::string_view() : c["path"].str();
      // Names and paths are views into the line's document, which lives until this method returns.
      // The action gets the short names, the detail one full path per line.
      names.push_back(LastElement(path));
      paths.push_back(path);
    }
    ProgressItem& p = out.Add();
    p.kind.assign("edit");
    ClipProgressTo(p.action, "改 " + text::Join(names, "、"));
    ClipDetailTo(p.detail, text::TrimSpace(text::Join(paths, "\n")));
  }
}

SystemPromptChannel CodexAdapter::SystemPromptChannelOf() const {
  return {{}, {}, {}, "codex exec --help 全表没有系统提示项（-c 覆盖的是配置，不是追加式系统提示）"};
}

// The grant is not looked at: both values give the same flag.
PermArgs CodexAdapter::WriteModeArgs(bool) const { return {{"--dangerously-bypass-approvals-and-sandbox"}, true}; }

PermArgs CodexAdapter::ExecModeArgs(bool) const { return {{}, true}; }

// The config path is unused, because the hook expresses the tool server as arguments. With no
// channel or no hook the result keeps its defaults, and carried stays false.
MCPArgsResult CodexAdapter::MCPArgs(std::string_view, const MarrowbayMCPEntry& entry) const {
  MCPArgsResult r;
  if (!entry.Channel || !entry.Channel->codexMCPConfigArgs) return r;  // the tool channel is not handed in: not carried
  const ToolChannelHooks& hooks = *entry.Channel;
  r.args = hooks.codexMCPConfigArgs(entry.Command, entry.Args);
  r.carried = true;
  return r;
}

// Rewrites sandbox settings in place, so the other arguments keep their order, and appends a "-c"
// pair only if none was found: {"--model", "x"} gains the pair at its end.
std::vector<std::string> CodexAdapter::NeutralizeOwnSandbox(const std::vector<std::string>& extra) const {
  std::vector<std::string> out;
  bool applied = false;
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const std::string& a = extra[i];
    // Also catches a setting that stands alone or follows another option, such as "--config".
    if (a.compare(0, kSandboxKey.size(), kSandboxKey) == 0) {
      out.push_back(kFullAccess);
      // The bounds check lets a final "-c" without a value pass through instead of reading beyond
      // the list.
      applied = true;
    } else if (a == "-c" && i + 1 < extra.size() && extra[i + 1].compare(0, kSandboxKey.size(), kSandboxKey) == 0) {
      out.push_back("-c");
      out.push_back(kFullAccess);
      // Steps over the value just replaced; otherwise the next round would add it a second time.
      ++i;
      applied = true;
    } else {
      out.push_back(a);
    }
  }
  if (!applied) {
    out.push_back("-c");
    out.push_back(kFullAccess);
  }
  return out;
}

std::unique_ptr<RuntimeAdapter> NewCodexAdapter() { return std::make_unique<CodexAdapter>(); }

}  // namespace runtimes
