// The Claude Code adapter: print mode with JSON output, the prompt on
// standard input, sessions resumed by id, every tier as the program's own
// self-approval switch (the tiers are guarded outside the program).
#pragma once

#include <memory>

#include "runtimes/adapter.h"
#include "runtimes/claude_stream.h"

namespace runtimes {

// Apart from the stream member the adapter holds no state, and many overrides are constant
// answers. ProgressInto, ProgressAll and Progress feed lines to the stream; Usage and
// ContextUsedTokens report what those lines left there, so they are meaningful only after the
// output has been fed. Use one adapter per run, or the usage and remembered test calls of two runs
// mix.
class ClaudeAdapter final : public RuntimeAdapter,
                            public CombinedPermCapable,
                            public DenyCapable,
                            public ExecModeCapable,
                            public MCPCapable,
                            public MultiProgressCapable,
                            public NativeToolDenyCapable,
                            public PromptStdinCapable,
                            public StructuralRefusalDeclarer,
                            public UsageCapable {
 public:
  // The semantics decide whether cache reads are taken off the reported input tokens: with
  // kIncludesCache, 400 input and 150 read count as 250, never below zero.
  explicit ClaudeAdapter(UsageInputSemantics sem = UsageInputSemantics::kExcludesCache) : stream_(sem) {}

  CapabilitySet Capabilities() const override;
  PreparedCommand Command(const platform::CancelToken& ctx, const RunSpec& spec) const override;
  // The cache reads of the latest assistant message that reported more than zero, not a sum over
  // messages.
  long long ContextUsedTokens() const override { return stream_.ContextUsedTokens(); }
  bool CostObservable() const override { return true; }
  std::string ExplainFailure(std::string_view text) const override;
  std::vector<std::string> LogHints() const override;
  std::string Name() const override { return "claude-code"; }
  OwnedArgs Owned() const override;
  ParsedAnswer Parse(std::string_view out) const override;
  std::string ParseVersion(std::string_view out) const override { return ParseVersionLine(out); }
  // Feed each line through just one of the progress methods. A test's result removes the
  // remembered call, so a second reading of that line yields nothing.
  ProgressItem Progress(std::string_view line) override;
  // Appends to out; items already in the list stay.
  void ProgressInto(std::string_view line, ProgressList& out) override { stream_.ProgressInto(line, out); }
  bool SupportsResume() const override { return true; }
  bool SupportsStream() const override { return true; }
  SystemPromptChannel SystemPromptChannelOf() const override;
  UsageInputSemantics UsageInputSemanticsOf() const override { return stream_.Semantics(); }
  std::vector<std::string> VersionArgs() const override { return {"--version"}; }
  bool WebObservable() const override { return true; }
  PermArgs WriteModeArgs(bool writeGranted) const override;

  CombinedPermResult CombinedPermArgs(bool writeGranted, bool execGranted) const override;
  ToolArgsResult DisallowedToolArgs(const vocab::ScopedPerms& grants) const override;
  PermArgs ExecModeArgs(bool execGranted) const override;
  MCPArgsResult MCPArgs(std::string_view configPath, const MarrowbayMCPEntry& entry) const override;
  std::vector<ProgressItem> ProgressAll(std::string_view line) override { return stream_.ProgressAll(line); }
  ToolArgsResult NativeToolDenyArgs(const std::vector<std::string>& tools) const override;
  bool PromptOnStdin() const override { return true; }
  std::vector<StructuralRefusal> StructuralRefusals() const override;
  // A later result line replaces the figures, but one whose figures are all zero leaves them as
  // they were.
  RuntimeUsage Usage() const override { return stream_.Usage(); }

 private:
  ClaudeStream stream_;
};

// The caller owns the adapter, and with it the stream state.
std::unique_ptr<RuntimeAdapter> NewClaudeAdapter(
    UsageInputSemantics sem = UsageInputSemantics::kExcludesCache);

}  // namespace runtimes
