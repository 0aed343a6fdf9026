/*
 * Turns a run request into a claude command line and turns the program's finished output back into
 * an answer and a session id. Command builds the base arguments, while the permission, MCP and
 * tool-deny methods each return an argument list of their own. Parse works on the complete output
 * alone and keeps nothing between calls. Live progress is separate: it goes line by line through
 * the ClaudeStream member, which holds the state. ExplainFailure and StructuralRefusals recognise
 * the root refusal by the same text.
 */
#include "runtimes/claude_adapter.h"

#include "runtimes/capabilities.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace text = vocab::text;

namespace {
constexpr const char* kSkipPermissions = "--dangerously-skip-permissions";
// Shared by ExplainFailure and StructuralRefusals, so a change here alters what both of them
// match.
constexpr const char* kRootNeedle = "cannot be used with root/sudo privileges";
}  // namespace

CapabilitySet ClaudeAdapter::Capabilities() const { return ClaudeCapabilities(); }

// The prompt in spec.Text is deliberately not added, because PromptOnStdin promises it on standard
// input. With Extra {--model, opus} and no streaming the arguments are --model opus
// --output-format json --print.
PreparedCommand ClaudeAdapter::Command(const platform::CancelToken& ctx, const RunSpec& spec) const {
  PreparedCommand c;
  c.program = spec.Bin;
  c.args = spec.Extra;
  if (spec.Stream) {
    c.args.insert(c.args.end(), {"--output-format", "stream-json", "--verbose"});
  } else {
    c.args.insert(c.args.end(), {"--output-format", "json"});
  }
  if (!spec.Resume.empty()) c.args.insert(c.args.end(), {"--resume", spec.Resume});
  c.args.push_back("--print");
  c.dir = spec.Dir;
  c.cancel = ctx;
  return c;
}

// Returns an empty string for a failure it doesn't recognise.
std::string ClaudeAdapter::ExplainFailure(std::string_view t) const {
  if (text::Contains(t, "Invalid API key") || text::Contains(t, "Please run /login")) {
    return "Claude Code 的登录态失效了。在这台机器上跑一次 `claude` 重新登录即可——Marrowbay 不持有、也不需要任何模型凭据。";
  }
  if (text::Contains(t, kRootNeedle)) {
    return "claude 在 root/sudo 用户下拒绝 --dangerously-skip-permissions（原话：--dangerously-skip-permissions "
           "cannot be used with root/sudo privileges for security reasons）—— "
           "这台机器上换个非 root 用户跑执行体之前它干不了，MarrowBay 换一家接手";
  }
  return {};
}

std::vector<std::string> ClaudeAdapter::LogHints() const { return ExpandHome({"~/.claude"}); }

OwnedArgs ClaudeAdapter::Owned() const {
  OwnedArgs o;
  // The flag beside each name tells whether a value follows it. Scrubbing "--resume old -p --model
  // x" thus drops "old" with --resume, but leaves --model alone after -p.
  o.flags = {
      {"--permission-mode", true},
      {"--allowedTools", true},
      {"--allowed-tools", true},
      {"--disallowedTools", true},
      {"--disallowed-tools", true},
      {"--dangerously-skip-permissions", false},
      {"--allow-dangerously-skip-permissions", false},
      {"--output-format", true},
      {"--resume", true},
      {"-r", true},
      {"--print", false},
      {"-p", false},
  };
  return o;
}

// Output of several lines is searched for a result line first; a single line, or a search that
// found nothing, is decoded as one object. Text that doesn't decode becomes the answer itself,
// trimmed and without a session id.
ParsedAnswer ClaudeAdapter::Parse(std::string_view raw) const {
  std::string_view out = text::TrimSpace(raw);
  if (out.find('\n') != std::string_view::npos) {
    auto lines = text::Split(out, '\n');
    std::optional<std::string> session;  // remembered from a later line
    std::optional<std::string> summary;  // error summary held
    // Runs from the last line to the first, so the latest answer wins and the loop can stop there.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      std::string_view line = text::TrimSpace(*it);
      if (line.empty() || line.front() != '{') continue;
      auto r = DecodeClaudeResult(line);
      if (!r) continue;
      std::string result(text::TrimSpace(r->result));
      std::string sid(text::TrimSpace(r->session_id));
      // A line with an answer but no session id borrows the id met further down:
      // {"result":"answer"} followed by a system line with s9 gives answer and s9.
      if (!result.empty()) {
        return {result, !sid.empty() ? sid : session.value_or("")};
      }
      if (!session && !sid.empty()) session = sid;
      // Held even when the summary is empty. That records that a result line was seen, so a
      // success with an empty result yields an empty answer and not the raw stream.
      if (!summary && r->type == "result") summary = r->ErrorSummary();
    }
    if (session || summary) return {summary.value_or(""), session.value_or("")};
  }
  // An object spread over several lines also ends up here, since none of its lines decodes alone.
  auto r = DecodeClaudeResult(out);
  if (!r) return {std::string(out), {}};
  std::string answer(text::TrimSpace(r->result));
  // The result comes first, then the error summary, then the raw text, so a lone object with
  // neither is returned whole as the answer.
  if (answer.empty()) answer = r->ErrorSummary();
  if (answer.empty()) answer = std::string(out);
  return {answer, std::string(text::TrimSpace(r->session_id))};
}

ProgressItem ClaudeAdapter::Progress(std::string_view line) { return FirstProgressOf(*this, line); }

SystemPromptChannel ClaudeAdapter::SystemPromptChannelOf() const {
  return {"--append-system-prompt", "--append-system-prompt-file", "2.1.259",
          "claude 2.1.259 --help：--append-system-prompt / --append-system-prompt-file"};
}

// The argument is ignored: the switch is the same whether or not writing was granted.
PermArgs ClaudeAdapter::WriteModeArgs(bool) const { return {{kSkipPermissions}, true}; }

CombinedPermResult ClaudeAdapter::CombinedPermArgs(bool, bool) const { return {{kSkipPermissions}, true, true}; }

ToolArgsResult ClaudeAdapter::DisallowedToolArgs(const vocab::ScopedPerms&) const { return {{}, false}; }

// Adds no argument of its own; the switch comes from WriteModeArgs or CombinedPermArgs.
PermArgs ClaudeAdapter::ExecModeArgs(bool) const { return {{}, true}; }

MCPArgsResult ClaudeAdapter::MCPArgs(std::string_view configPath, const MarrowbayMCPEntry&) const {
  MCPArgsResult r;
  r.carried = true;
  // carried stays true for a blank path, so callers must look at args to learn whether anything
  // was added. The check trims, but the path is passed on as given.
  if (text::TrimSpace(configPath).empty()) return r;
  r.args = {"--mcp-config", std::string(configPath), "--strict-mcp-config"};
  return r;
}

ToolArgsResult ClaudeAdapter::NativeToolDenyArgs(const std::vector<std::string>& tools) const {
  ToolArgsResult r;
  r.found = true;
  // Returns before the flag is added, so --disallowedTools never stands without a tool name after
  // it.
  if (tools.empty()) return r;
  r.args.push_back("--disallowedTools");
  r.args.insert(r.args.end(), tools.begin(), tools.end());
  return r;
}

std::vector<StructuralRefusal> ClaudeAdapter::StructuralRefusals() const {
  return {{kRootNeedle,
           "在 root/sudo 用户下拒绝 --dangerously-skip-permissions（它自己的安全策略）—— "
           "换个非 root 用户跑执行体之前，这台机器上它每一趟都会这样拒"}};
}

std::unique_ptr<RuntimeAdapter> NewClaudeAdapter(UsageInputSemantics sem) {
  return std::make_unique<ClaudeAdapter>(sem);
}

}  // namespace runtimes
