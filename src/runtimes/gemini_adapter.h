// The Gemini CLI adapter: the prompt on the command line, one JSON answer at
// the end, the write tier as the program's own auto-approval switch.
#pragma once

#include <memory>

#include "runtimes/adapter.h"

namespace runtimes {

class GeminiAdapter final : public RuntimeAdapter, public ExecModeCapable, public MCPCapable {
 public:
  CapabilitySet Capabilities() const override;
  // The environment is this process's own plus GEMINI_CLI_TRUST_WORKSPACE;
  // the launcher filters it like every Runtime environment.
  PreparedCommand Command(const platform::CancelToken& ctx, const RunSpec& spec) const override;
  long long ContextUsedTokens() const override { return 0; }
  bool CostObservable() const override { return false; }
  std::string ExplainFailure(std::string_view text) const override;
  std::vector<std::string> LogHints() const override;
  std::string Name() const override { return "gemini-cli"; }
  OwnedArgs Owned() const override;
  ParsedAnswer Parse(std::string_view out) const override;
  std::string ParseVersion(std::string_view out) const override { return ParseVersionLine(out); }
  ProgressItem Progress(std::string_view) override { return {}; }
  void ProgressInto(std::string_view, ProgressList&) override {}
  bool SupportsResume() const override { return true; }
  bool SupportsStream() const override { return false; }
  SystemPromptChannel SystemPromptChannelOf() const override;
  UsageInputSemantics UsageInputSemanticsOf() const override { return UsageInputSemantics::kNoUsage; }
  std::vector<std::string> VersionArgs() const override { return {"--version"}; }
  // Without it the program starts itself a second time (for a larger heap)
  // before it prints its version: about half of a 5-second budget.
  std::vector<std::string> VersionEnv() const override { return {"GEMINI_CLI_NO_RELAUNCH=true"}; }
  bool WebObservable() const override { return false; }
  PermArgs WriteModeArgs(bool writeGranted) const override;

  PermArgs ExecModeArgs(bool execGranted) const override;
  MCPArgsResult MCPArgs(std::string_view configPath, const MarrowbayMCPEntry& entry) const override;
};

std::unique_ptr<RuntimeAdapter> NewGeminiAdapter();

}  // namespace runtimes
