/*
 * Builds the Gemini CLI command for one prompt and turns the JSON object it prints into an answer
 * and a session id. Command sets up arguments and environment; Parse reads the output through the
 * ej field readers and falls back to the raw text when its shape is not as expected. MCPArgs gives
 * the program a separate home when the entry's hooks can make one. The adapter keeps no state
 * between calls.
 */
#include "runtimes/gemini_adapter.h"

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "runtimes/capabilities.h"
#include "runtimes/event_json.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace text = vocab::text;

CapabilitySet GeminiAdapter::Capabilities() const { return GeminiCapabilities(); }

PreparedCommand GeminiAdapter::Command(const platform::CancelToken& ctx, const RunSpec& spec) const {
  PreparedCommand c;
  c.program = spec.Bin;
  c.args = spec.Extra;
  c.args.insert(c.args.end(), {"-o", "json"});
  if (!spec.Resume.empty()) c.args.insert(c.args.end(), {"--resume", spec.Resume});
  // Joined with = into a single argument, so a prompt that starts with dashes, such as "--help
  // me", stays text and is not taken for a flag.
  c.args.push_back("--prompt=" + spec.Text);
  std::vector<std::string> env = platform::Environ();
  env.push_back("GEMINI_CLI_TRUST_WORKSPACE=true");
  c.env = std::move(env);
  c.dir = spec.Dir;
  c.cancel = ctx;
  return c;
}

// Looks for known phrases in the program's output; the first match wins, and an empty result means
// that none was found.
std::string GeminiAdapter::ExplainFailure(std::string_view t) const {
  if (text::Contains(t, "trusted directory") || text::Contains(t, "trusted folder")) {
    return "Gemini CLI 拒绝在未受信任的目录里运行。Marrowbay 不替你给目录授信——那是你对自己这台机器的决定。"
           "三选一：在该目录交互式跑一次 gemini 并选择信任；或 `--runtime \"gemini --skip-trust\"`；"
           "或设环境变量 GEMINI_CLI_TRUST_WORKSPACE=true。";
  }
  if (text::Contains(t, "IneligibleTier") || text::Contains(t, "no longer supported for Gemini Code Assist")) {
    return "这个 Gemini 账号所在的档位已不被该 CLI 支持（IneligibleTierError），和 Marrowbay 无关。"
           "换账号或按它给的迁移指引处理后重试。";
  }
  return {};
}

std::vector<std::string> GeminiAdapter::LogHints() const { return ExpandHome({"~/.gemini"}); }

OwnedArgs GeminiAdapter::Owned() const {
  OwnedArgs o;
  // True marks a flag that takes a value, which has to be removed along with it: "-y --prompt x
  // --model m" is cut down to "--model m".
  o.flags = {
      {"--approval-mode", true}, {"--yolo", false},   {"-y", false},
      {"--output-format", true}, {"-o", true},        {"--prompt", true},
      {"-p", true},              {"--prompt-interactive", true}, {"-i", true},
      {"--resume", true},        {"-r", true},
  };
  return o;
}

ParsedAnswer GeminiAdapter::Parse(std::string_view raw) const {
  std::string_view out = text::TrimSpace(raw);
  auto jd = ej::DecodeObject(out);
  const base::JsonView j = jd ? jd->root() : base::JsonView();
  std::string session, response, err_type, err_message;
  std::vector<std::string> warnings;
  bool has_error = false;
  // One field of the wrong type, such as a response of 3 or a malformed warnings list, makes the
  // whole record fail, and the trimmed output becomes the answer. Testing jd first matters, since
  // j is an empty view without a document.
  bool ok = jd && ej::Str(j, "session_id", &session) && ej::Str(j, "response", &response) &&
            ej::StrList(j, "warnings", &warnings);
  // A null error counts as absent; any other value must be an object.
  if (ok && !ej::Absent(j, "error")) {
    const base::JsonView e = j["error"];
    ok = e.is_object() && ej::Str(e, "type", &err_type) && ej::Str(e, "message", &err_message);
    has_error = true;
  }
  if (!ok) return {std::string(out), {}};
  std::string answer(text::TrimSpace(response));
  // The error message stands in only for a blank response, and the raw output only when both are
  // blank. The session id is returned untrimmed.
  if (answer.empty() && has_error) answer = std::string(text::TrimSpace(err_message));
  if (answer.empty()) answer = std::string(out);
  return {answer, session};
}

SystemPromptChannel GeminiAdapter::SystemPromptChannelOf() const {
  return {{}, {}, {}, "gemini --help 全表没有系统提示项"};
}

PermArgs GeminiAdapter::WriteModeArgs(bool) const { return {{"--yolo"}, true}; }

PermArgs GeminiAdapter::ExecModeArgs(bool) const { return {{}, true}; }

MCPArgsResult GeminiAdapter::MCPArgs(std::string_view, const MarrowbayMCPEntry& entry) const {
  MCPArgsResult r;
  if (!entry.Channel || !entry.Channel->geminiIsolatedHome) return r;  // the tool channel is not handed in: not carried
  const ToolChannelHooks& hooks = *entry.Channel;
  auto home = hooks.geminiIsolatedHome(entry.Command, entry.Args);
  // On failure nothing has been set yet, so no variable points at a home that was not made.
  if (!home.ok()) return r;
  r.env["GEMINI_CLI_HOME"] = home->first;
  r.dirs = {home->first};
  // The hook's cleanup goes to the caller, because the home has to last as long as the program
  // uses it.
  r.cleanup = home->second;
  r.carried = true;
  return r;
}

std::unique_ptr<RuntimeAdapter> NewGeminiAdapter() { return std::make_unique<GeminiAdapter>(); }

}  // namespace runtimes
