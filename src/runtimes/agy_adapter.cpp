/*
 * Builds the command line for an `agy` run and turns its output back into an answer and a
 * conversation id. The id that Parse returns is what a later run hands to Command as Resume.
 * ExplainFailure maps known phrases in a text to advice for the user. MCPArgs is tied to a file on
 * disk: it reports tool parameters as carried only after AgyMarrowbayRegistered accepts the path
 * from PersistentMCPRegistrationPath. The methods here are const, so nothing is remembered from
 * one call to the next.
 */
#include "runtimes/agy_adapter.h"

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/duration.h"
#include "platform/paths.h"
#include "runtimes/antigravity_mcp.h"
#include "runtimes/capabilities.h"
#include "runtimes/event_json.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace text = vocab::text;

namespace {
// Owned spells this flag out again as a literal, so a change here must be made there too.
constexpr const char* kSkipPermissions = "--dangerously-skip-permissions";
}

CapabilitySet AgyAdapter::Capabilities() const { return AgyCapabilities(); }

// The caller's Extra arguments come first and the adapter's own flags follow. The prompt is not
// among the arguments, and empty or zero fields of the spec add no flag.
PreparedCommand AgyAdapter::Command(const platform::CancelToken& ctx, const RunSpec& spec) const {
  PreparedCommand c;
  c.program = spec.Bin;
  c.args = spec.Extra;
  c.args.insert(c.args.end(), {"--output-format", "json"});
  if (!spec.Dir.empty()) c.args.insert(c.args.end(), {"--add-dir", spec.Dir});
  // The limit given to `agy` lies 60 seconds past the run's own, so a Timeout of 5 minutes is
  // passed on as 6. A zero or negative Timeout leaves the flag out.
  if (spec.Timeout > std::chrono::nanoseconds::zero()) {
    c.args.insert(c.args.end(), {"--print-timeout", base::FormatDuration(spec.Timeout + std::chrono::seconds(60))});
  }
  if (!spec.Resume.empty()) c.args.insert(c.args.end(), {"--conversation", spec.Resume});
  c.dir = spec.Dir;
  c.cancel = ctx;
  return c;
}

// The tests run in order and the first match wins, so a text with both "auto-denied" and "WAITING"
// gets the permission advice. An empty result means no known phrase was found.
std::string AgyAdapter::ExplainFailure(std::string_view t) const {
  if (text::Contains(t, "headless mode cannot prompt for") || text::Contains(t, "auto-denied")) {
    return "AGY 的权限规则自动拒绝了一个需要确认的工具（headless 模式下无法弹窗确认）。这其实是它唯一真正管用的只读机制："
           "settings.json 里 toolPermission 设为 \"strict\"。若这次本该允许写入，请在 settings.json 的 permissions.allow "
           "里加规则，或把 toolPermission 调回 request-review。";
  }
  if (text::Contains(t, "WAITING")) {
    return "AGY 在等你回话就结束了（status=WAITING）。非交互模式下它没法把问题问出来——把要求说得更具体一点再试。";
  }
  if (text::Contains(t, "unknown model") || text::Contains(t, "model not found")) {
    return "AGY 不认识 --runtime 里指定的模型。`agy models` 可以列出可用的。";
  }
  return {};
}

std::vector<std::string> AgyAdapter::LogHints() const { return ExpandHome({"~/.gemini/antigravity-cli"}); }

// Lists every flag that Command and the permission methods emit, along with others. Those passed
// with a value carry true, and the bare permission switch carries false; a flag newly added to
// Command belongs here too.
OwnedArgs AgyAdapter::Owned() const {
  OwnedArgs o;
  o.flags = {
      {"--mode", true},   {"--dangerously-skip-permissions", false}, {"--output-format", true},
      {"--print", true},  {"--prompt", true},         {"-p", true},
      {"--prompt-interactive", true}, {"-i", true},   {"--conversation", true},
      {"--continue", false}, {"-c", false},           {"--add-dir", true},
      {"--print-timeout", true},
  };
  return o;
}

// Output that does not decode to an object, or fails one of the four reads, is returned whole as
// the answer, trimmed and without a conversation id, so plain text is not lost.
ParsedAnswer AgyAdapter::Parse(std::string_view raw) const {
  std::string_view out = text::TrimSpace(raw);
  auto jd = ej::DecodeObject(out);
  const base::JsonView j = jd ? jd->root() : base::JsonView();
  std::string conversation, status, response, error;
  // The test of jd stands first, so the fields are never read from the empty view.
  if (!jd || !ej::Str(j, "conversation_id", &conversation) || !ej::Str(j, "status", &status) ||
      !ej::Str(j, "response", &response) || !ej::Str(j, "error", &error)) {
    return {std::string(out), {}};
  }
  // The answer falls back from response to error to a sentence naming the status. With both texts
  // blank, status "WAITING" gives that sentence, while "SUCCESS" or an empty status leaves the
  // answer empty.
  std::string answer(text::TrimSpace(response));
  if (answer.empty()) answer = std::string(text::TrimSpace(error));
  if (answer.empty() && !status.empty() && status != "SUCCESS") {
    answer = "AGY 结束于状态 " + status + "，没有给出任何文字结论";
  }
  return {answer, conversation};
}

SystemPromptChannel AgyAdapter::SystemPromptChannelOf() const { return {{}, {}, {}, "agy --help 全表没有系统提示项"}; }

PermArgs AgyAdapter::WriteModeArgs(bool) const { return {{kSkipPermissions}, true}; }

CombinedPermResult AgyAdapter::CombinedPermArgs(bool, bool) const { return {{kSkipPermissions}, true, true}; }

std::string AgyMCPConfigPath(const std::string& home, platform::Os os) {
  auto p = ExpandHomeIn({"~/.gemini/config/mcp_config.json"}, home, os);
  // A path that still begins with "~" was not expanded, and becomes empty so that no caller opens
  // a folder literally named "~".
  return p[0].compare(0, 1, "~") == 0 ? std::string() : p[0];
}

// An unknown home gives an empty path, which AgyMarrowbayRegistered answers with false, so MCPArgs
// then carries nothing.
std::string AgyAdapter::PersistentMCPRegistrationPath() const {
  auto home = platform::HomeDir();
  if (!home.ok()) return {};
  return AgyMCPConfigPath(*home, platform::HostOs());
}

// Each early return hands back the result as constructed; env and carried are set together only at
// the end. The registration file is read on every call, so a new registration counts from the next
// call on.
MCPArgsResult AgyAdapter::MCPArgs(std::string_view, const MarrowbayMCPEntry& entry) const {
  MCPArgsResult r;
  const std::string path = PersistentMCPRegistrationPath();
  if (!AgyMarrowbayRegistered(path)) return r;
  if (!entry.Channel || !entry.Channel->toolServerParamsEnv) return r;  // the tool channel is not handed in: not carried
  const ToolChannelHooks& hooks = *entry.Channel;
  std::vector<std::string> params = entry.Args;
  // The registered entry already starts the program with "tool-server", so only what follows it
  // goes into the environment: {"tool-server", "--x"} becomes {"--x"}. Only a leading one is
  // removed.
  if (!params.empty() && params.front() == "tool-server") params.erase(params.begin());
  auto env = hooks.toolServerParamsEnv(params);
  if (!env.ok()) return r;
  r.env = std::move(env).value();
  r.carried = true;
  return r;
}

std::unique_ptr<RuntimeAdapter> NewAgyAdapter() { return std::make_unique<AgyAdapter>(); }

}  // namespace runtimes
