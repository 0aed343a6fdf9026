// The table-driven adapter: one adapter type that reads a RuntimeSpec to
// build command lines, read answers and progress, and state capabilities.
// Serves the built-in table-driven kinds and every user-declared kind.
#pragma once

#include <memory>

#include "platform/os.h"
#include "runtimes/adapter.h"
#include "runtimes/runtime_spec.h"
#include "runtimes/spec_stream.h"

namespace runtimes {

class ClaudeStream;

class SpecAdapter final : public RuntimeAdapter,
                          public CombinedPermCapable,
                          public ExecModeCapable,
                          public MCPCapable,
                          public MultiProgressCapable,
                          public PromptStdinCapable,
                          public StreamedAnswerCapable,
                          public UsageCapable {
 public:
  // `os` decides the platform base of the capability set and how paths in
  // progress lines are split; the host's by default.
  explicit SpecAdapter(RuntimeSpec spec, platform::Os os = platform::HostOs());
  ~SpecAdapter() override;

  CapabilitySet Capabilities() const override;
  PreparedCommand Command(const platform::CancelToken& ctx, const RunSpec& spec) const override;
  long long ContextUsedTokens() const override;
  bool CostObservable() const override { return spec_.CostObservable; }
  std::string ExplainFailure(std::string_view text) const override;
  std::vector<std::string> LogHints() const override { return ExpandHome(spec_.LogPaths); }
  std::string Name() const override { return spec_.Name; }
  OwnedArgs Owned() const override;
  ParsedAnswer Parse(std::string_view out) const override;
  std::string ParseVersion(std::string_view out) const override { return ParseVersionLine(out); }
  ProgressItem Progress(std::string_view line) override;
  void ProgressInto(std::string_view line, ProgressList& out) override;
  bool SupportsResume() const override { return !spec_.ResumeFlag.empty(); }
  bool SupportsStream() const override { return !spec_.StreamArgs.empty(); }
  SystemPromptChannel SystemPromptChannelOf() const override { return spec_.SystemPrompt; }
  UsageInputSemantics UsageInputSemanticsOf() const override { return spec_.UsageInput; }
  std::vector<std::string> VersionArgs() const override { return spec_.VersionArgs; }
  bool WebObservable() const override { return !spec_.StreamArgs.empty() && spec_.WebObservable; }
  PermArgs WriteModeArgs(bool writeGranted) const override;

  // The combined form is not offered: no arguments, nothing enforced.
  CombinedPermResult CombinedPermArgs(bool writeGranted, bool execGranted) const override;
  PermArgs ExecModeArgs(bool execGranted) const override;
  MCPArgsResult MCPArgs(std::string_view configPath, const MarrowbayMCPEntry& entry) const override;
  std::vector<ProgressItem> ProgressAll(std::string_view line) override;
  bool PromptOnStdin() const override { return spec_.PromptOnStdin; }
  RuntimeUsage Usage() const override;
  // Gathered for the OpenCode-family events (result and progress style
  // "opencode-events", streamed); none for the other styles.
  void BeginAnswer() override;
  std::optional<ParsedAnswer> TakeAnswer() override;

  // The argument list of a run (without the program).
  std::vector<std::string> CommandArgs(const RunSpec& run) const;
  const RuntimeSpec& Spec() const { return spec_; }

 private:
  RuntimeSpec spec_;
  platform::Os os_;
  std::unique_ptr<ClaudeStream> claude_;  // only for the "claude-events" progress style
  SpecStreamState state_;
};

// A new table-driven adapter over a copy of `spec`.
std::unique_ptr<RuntimeAdapter> MakeSpecAdapter(const RuntimeSpec& spec);


}  // namespace runtimes
