// A Runtime for launcher tests: runs a shell script, reports "P:<kind>:<action>"
// lines as progress items and counts context tokens from "T:<n>" lines.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "runtimes/adapter.h"

namespace runtimes::testing {

class ScriptAdapter : public RuntimeAdapter, public PromptStdinCapable {
 public:
  explicit ScriptAdapter(std::string script, bool stdinPrompt = false, bool stream = true)
      : script_(std::move(script)), stdin_(stdinPrompt), stream_(stream) {}

  CapabilitySet Capabilities() const override { return {}; }
  PreparedCommand Command(const platform::CancelToken& ctx, const RunSpec& spec) const override {
    PreparedCommand c;
    c.program = "sh";
    c.args = {"-c", script_, "runtime"};
    c.args.insert(c.args.end(), spec.Extra.begin(), spec.Extra.end());
    if (!stdin_ && !spec.Text.empty()) c.args.push_back(spec.Text);
    c.dir = spec.Dir;
    c.cancel = ctx;
    return c;
  }
  long long ContextUsedTokens() const override { return tokens_.load(); }
  bool CostObservable() const override { return false; }
  std::string ExplainFailure(std::string_view) const override { return {}; }
  std::vector<std::string> LogHints() const override { return {}; }
  std::string Name() const override { return "script"; }
  OwnedArgs Owned() const override { return {}; }
  ParsedAnswer Parse(std::string_view out) const override { return {std::string(out), {}}; }
  std::string ParseVersion(std::string_view) const override { return {}; }
  ProgressItem Progress(std::string_view line) override {
    if (line.rfind("T:", 0) == 0) {
      tokens_.store(std::stoll(std::string(line.substr(2))));
      return {"context", "tokens", std::string(line.substr(2))};
    }
    if (line.rfind("P:", 0) != 0) return {};
    std::string rest(line.substr(2));
    auto colon = rest.find(':');
    if (colon == std::string::npos) return {rest, "", ""};
    return {rest.substr(0, colon), rest.substr(colon + 1), ""};
  }
  bool SupportsResume() const override { return false; }
  bool SupportsStream() const override { return stream_; }
  SystemPromptChannel SystemPromptChannelOf() const override { return {}; }
  UsageInputSemantics UsageInputSemanticsOf() const override { return UsageInputSemantics::kUnstated; }
  std::vector<std::string> VersionArgs() const override { return {"--version"}; }
  bool WebObservable() const override { return false; }
  PermArgs WriteModeArgs(bool) const override { return {}; }
  bool PromptOnStdin() const override { return stdin_; }

 private:
  std::string script_;
  bool stdin_;
  bool stream_;
  std::atomic<long long> tokens_{0};
};

}  // namespace runtimes::testing
