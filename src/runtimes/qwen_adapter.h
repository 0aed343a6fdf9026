// The Qwen Code adapter: the spec-driven adapter over the `qwen-code` spec,
// with its own combined permission arguments and its own way of carrying the
// built-in tool server (an isolated Qwen home named by QWEN_HOME).
#pragma once

#include <memory>

#include "runtimes/adapter.h"

namespace runtimes {

class QwenAdapter final : public RuntimeAdapter,
                          public CombinedPermCapable,
                          public ExecModeCapable,
                          public MCPCapable,
                          public MultiProgressCapable,
                          public PromptStdinCapable,
                          public UsageCapable {
 public:
  // `spec` is the spec-driven adapter over the `qwen-code` spec; every
  // operation but CombinedPermArgs and MCPArgs is forwarded to it.
  explicit QwenAdapter(std::unique_ptr<RuntimeAdapter> spec);

  CapabilitySet Capabilities() const override { return spec_->Capabilities(); }
  PreparedCommand Command(const platform::CancelToken& ctx, const RunSpec& spec) const override {
    return spec_->Command(ctx, spec);
  }
  long long ContextUsedTokens() const override { return spec_->ContextUsedTokens(); }
  bool CostObservable() const override { return spec_->CostObservable(); }
  std::string ExplainFailure(std::string_view text) const override { return spec_->ExplainFailure(text); }
  std::vector<std::string> LogHints() const override { return spec_->LogHints(); }
  std::string Name() const override { return spec_->Name(); }
  OwnedArgs Owned() const override { return spec_->Owned(); }
  ParsedAnswer Parse(std::string_view out) const override { return spec_->Parse(out); }
  std::string ParseVersion(std::string_view out) const override { return spec_->ParseVersion(out); }
  ProgressItem Progress(std::string_view line) override;
  void ProgressInto(std::string_view line, ProgressList& out) override;
  bool SupportsResume() const override { return spec_->SupportsResume(); }
  bool SupportsStream() const override { return spec_->SupportsStream(); }
  SystemPromptChannel SystemPromptChannelOf() const override { return spec_->SystemPromptChannelOf(); }
  UsageInputSemantics UsageInputSemanticsOf() const override { return spec_->UsageInputSemanticsOf(); }
  std::vector<std::string> VersionArgs() const override { return spec_->VersionArgs(); }
  bool WebObservable() const override { return spec_->WebObservable(); }
  PermArgs WriteModeArgs(bool writeGranted) const override { return spec_->WriteModeArgs(writeGranted); }

  CombinedPermResult CombinedPermArgs(bool writeGranted, bool execGranted) const override;
  PermArgs ExecModeArgs(bool execGranted) const override;
  MCPArgsResult MCPArgs(std::string_view configPath, const MarrowbayMCPEntry& entry) const override;
  // The spec adapter's items less any "测试通过": the program marks a shell
  // result as an error only when the command could not run, so a test run
  // that exits non-zero reads like one that passed.
  std::vector<ProgressItem> ProgressAll(std::string_view line) override;
  bool PromptOnStdin() const override;
  RuntimeUsage Usage() const override;

 private:
  std::unique_ptr<RuntimeAdapter> spec_;
};

std::unique_ptr<RuntimeAdapter> NewQwenAdapter(std::unique_ptr<RuntimeAdapter> spec);

}  // namespace runtimes
