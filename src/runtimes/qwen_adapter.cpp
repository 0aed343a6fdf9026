/*
 * Wraps the spec-driven adapter for Qwen Code and changes what the program needs done differently:
 * permission arguments, the tool server and test outcomes. Other calls go to the wrapped adapter,
 * which holds the parsing state.
 */
#include "runtimes/qwen_adapter.h"

namespace runtimes {

QwenAdapter::QwenAdapter(std::unique_ptr<RuntimeAdapter> spec) : spec_(std::move(spec)) {
  // The methods dereference `spec_` unchecked, so a null argument is replaced here.
  if (!spec_) spec_ = NewGenericAdapter("qwen-code");
}

CombinedPermResult QwenAdapter::CombinedPermArgs(bool, bool) const {
  // The write-tier arguments of the spec ("--approval-mode yolo").
  return {spec_->WriteModeArgs(true).args, true, true};
}

PermArgs QwenAdapter::ExecModeArgs(bool execGranted) const { return ExecArgsFor(*spec_, execGranted); }

// The config path is unused; the server is reached through QWEN_HOME. Without a hook or a home,
// the result goes back not carried, with no error raised. The caller receives the cleanup.
MCPArgsResult QwenAdapter::MCPArgs(std::string_view, const MarrowbayMCPEntry& entry) const {
  MCPArgsResult r;
  if (!entry.Channel || !entry.Channel->qwenIsolatedHome) return r;  // the tool channel is not handed in: not carried
  const ToolChannelHooks& hooks = *entry.Channel;
  auto home = hooks.qwenIsolatedHome(entry.Command, entry.Args);
  if (!home.ok()) return r;
  r.env["QWEN_HOME"] = home->first;
  r.cleanup = home->second;
  r.carried = true;
  return r;
}

// `out` may already hold items from earlier lines, so only those appended from `first` onwards are
// filtered.
void QwenAdapter::ProgressInto(std::string_view line, ProgressList& out) {
  const std::size_t first = out.size();
  spec_->ProgressInto(line, out);
  // A result without the error mark says nothing about the exit status.
  out.EraseFrom(first, [](const ProgressItem& p) { return p.kind == "test_pass"; });
}

std::vector<ProgressItem> QwenAdapter::ProgressAll(std::string_view line) { return ProgressAllOf(*this, line); }

ProgressItem QwenAdapter::Progress(std::string_view line) { return FirstProgressOf(*this, line); }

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
