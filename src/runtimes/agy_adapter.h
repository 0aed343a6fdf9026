// The Antigravity adapter (`agy`): the prompt on standard input, one JSON
// answer at the end, sessions resumed only by conversation id.
#pragma once

#include <memory>

#include "runtimes/adapter.h"

namespace runtimes {

class AgyAdapter final : public RuntimeAdapter,
                         public CombinedPermCapable,
                         public MCPCapable,
                         public PersistentMCPRegistrar,
                         public PromptStdinCapable {
 public:
  CapabilitySet Capabilities() const override;
  PreparedCommand Command(const platform::CancelToken& ctx, const RunSpec& spec) const override;
  long long ContextUsedTokens() const override { return 0; }
  bool CostObservable() const override { return false; }
  std::string ExplainFailure(std::string_view text) const override;
  std::vector<std::string> LogHints() const override;
  std::string Name() const override { return "antigravity-cli"; }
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
  bool WebObservable() const override { return false; }
  PermArgs WriteModeArgs(bool writeGranted) const override;

  CombinedPermResult CombinedPermArgs(bool writeGranted, bool execGranted) const override;
  // Carried only when the persistent registration file already names the
  // built-in tool server ("marrowbay" under mcpServers); the tool server's
  // parameters then travel as environment variables.
  MCPArgsResult MCPArgs(std::string_view configPath, const MarrowbayMCPEntry& entry) const override;
  std::string PersistentMCPRegistrationPath() const override;
  bool PromptOnStdin() const override { return true; }
};

std::unique_ptr<RuntimeAdapter> NewAgyAdapter();

// `mcp_config.json` in `.gemini/config` under the home folder, joined for the
// given system; empty for a blank home.
std::string AgyMCPConfigPath(const std::string& home, platform::Os os);

}  // namespace runtimes
