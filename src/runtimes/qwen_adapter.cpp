#include "runtimes/qwen_adapter.h"

namespace runtimes {

QwenAdapter::QwenAdapter(std::unique_ptr<RuntimeAdapter> spec) : spec_(std::move(spec)) {
  if (!spec_) spec_ = NewGenericAdapter("qwen-code");
  multi_ = As<MultiProgressCapable>(*spec_);
}

CombinedPermResult QwenAdapter::CombinedPermArgs(bool, bool) const {
  // The write-tier arguments of the spec ("--approval-mode yolo").
  return {spec_->WriteModeArgs(true).args, true, true};
}

PermArgs QwenAdapter::ExecModeArgs(bool execGranted) const { return ExecArgsFor(*spec_, execGranted); }

MCPArgsResult QwenAdapter::MCPArgs(std::string_view, const MarrowbayMCPEntry& entry) const {
  MCPArgsResult r;
  auto hooks = GetToolChannelHooks();
  if (!hooks.qwenIsolatedHome) return r;
  auto home = hooks.qwenIsolatedHome(entry.Command, entry.Args);
  if (!home.ok()) return r;
  r.env["QWEN_HOME"] = home->first;
  r.cleanup = home->second;
  r.carried = true;
  return r;
}

std::vector<ProgressItem> QwenAdapter::ProgressAll(std::string_view line) {
  std::vector<ProgressItem> items;
  if (multi_ != nullptr) {
    items = multi_->ProgressAll(line);
  } else if (ProgressItem p = spec_->Progress(line); !p.action.empty()) {
    items.push_back(std::move(p));
  }
  // A result without the error mark says nothing about the exit status.
  std::erase_if(items, [](const ProgressItem& p) { return p.kind == "test_pass"; });
  return items;
}

ProgressItem QwenAdapter::Progress(std::string_view line) {
  auto items = ProgressAll(line);
  if (items.empty()) return {};
  return std::move(items.front());
}

bool QwenAdapter::PromptOnStdin() const {
  const auto* p = As<PromptStdinCapable>(*spec_);
  return p && p->PromptOnStdin();
}

RuntimeUsage QwenAdapter::Usage() const {
  const auto* u = As<UsageCapable>(*spec_);
  return u ? u->Usage() : RuntimeUsage{};
}

std::unique_ptr<RuntimeAdapter> NewQwenAdapter(std::unique_ptr<RuntimeAdapter> spec) {
  return std::make_unique<QwenAdapter>(std::move(spec));
}

}  // namespace runtimes
