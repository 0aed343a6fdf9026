// The Codex adapter: `exec` with JSON-lines output, the prompt on standard
// input, sessions resumed by thread id, the program's own sandbox switched to
// full access when the run has an outer boundary.
#pragma once

#include <functional>
#include <memory>
#include <set>

#include "runtimes/adapter.h"

namespace runtimes {

// One object serves one run: tests_ and usage_ grow as progress lines are read and no method
// clears them, so reusing it would mix two runs.
class CodexAdapter final : public RuntimeAdapter,
                           public ExecModeCapable,
                           public MCPCapable,
                           public OwnOSSandboxRuntime,
                           public PromptStdinCapable,
                           public UsageCapable {
 public:
  CapabilitySet Capabilities() const override;
  PreparedCommand Command(const platform::CancelToken& ctx, const RunSpec& spec) const override;
  long long ContextUsedTokens() const override { return 0; }
  bool CostObservable() const override { return false; }
  std::string ExplainFailure(std::string_view text) const override;
  std::vector<std::string> LogHints() const override;
  std::string Name() const override { return "codex"; }
  OwnedArgs Owned() const override;
  ParsedAnswer Parse(std::string_view out) const override;
  std::string ParseVersion(std::string_view out) const override { return ParseVersionLine(out); }
  // Goes through the same run state as ProgressInto, so a line should be given to one of the two,
  // not both.
  ProgressItem Progress(std::string_view line) override;
  void ProgressInto(std::string_view line, ProgressList& out) override;
  bool SupportsResume() const override { return true; }
  bool SupportsStream() const override { return true; }
  SystemPromptChannel SystemPromptChannelOf() const override;
  // Describes the program's own input count; ProgressInto has already taken the cached part out of
  // usage_.
  UsageInputSemantics UsageInputSemanticsOf() const override { return UsageInputSemantics::kIncludesCache; }
  std::vector<std::string> VersionArgs() const override { return {"--version"}; }
  bool WebObservable() const override { return false; }
  PermArgs WriteModeArgs(bool writeGranted) const override;

  PermArgs ExecModeArgs(bool execGranted) const override;
  MCPArgsResult MCPArgs(std::string_view configPath, const MarrowbayMCPEntry& entry) const override;
  // Returns a new list and leaves `extra` unchanged.
  std::vector<std::string> NeutralizeOwnSandbox(const std::vector<std::string>& extra) const override;
  bool PromptOnStdin() const override { return true; }
  RuntimeUsage Usage() const override { return usage_; }

 private:
  // Ids of started test commands whose outcome is not yet reported. They are owned copies, since
  // the line's text does not last; std::less<> lets a string_view be looked up without building a
  // string.
  std::set<std::string, std::less<>> tests_;
  // Sum over the completed turns read so far; only the token counts are filled.
  RuntimeUsage usage_;
};

std::unique_ptr<RuntimeAdapter> NewCodexAdapter();

}  // namespace runtimes
