#include "platform/direct_start.h"

namespace platform {

namespace {

// A start of StartProcess's, with no record of what the child used.
class JobProcess final : public DirectProcess {
 public:
  explicit JobProcess(std::unique_ptr<Process> p) : p_(std::move(p)) {}
  Pid pid() const override { return p_->pid(); }
  std::unique_ptr<PipeEnd> TakeStdin() override { return p_->TakeStdin(); }
  std::unique_ptr<PipeEnd> TakeStdout() override { return p_->TakeStdout(); }
  std::unique_ptr<PipeEnd> TakeStderr() override { return p_->TakeStderr(); }
  base::Result<ExitStatus> Wait() override { return p_->Wait(); }
  base::Result<std::optional<ExitStatus>> WaitFor(std::chrono::milliseconds timeout) override {
    return p_->WaitFor(timeout);
  }
  void KillTree(std::chrono::milliseconds grace) override { p_->KillTree(grace); }
  std::optional<ChildrenUsage> Usage() const override { return std::nullopt; }

 private:
  std::unique_ptr<Process> p_;
};

}  // namespace

// A Job Object around the child costs little on Windows, so the start is
// StartProcess's, with the same limits on what a direct start takes.
base::Result<std::unique_ptr<DirectProcess>> StartDirect(const ProcessSpec& spec, DirectOptions) {
  if (!spec.child_steps.empty() || spec.detached || !spec.owned_folder.empty()) {
    return base::Error::New("exec: a direct start takes no child steps, detached start or owned folder", "invalid");
  }
  auto p = StartProcess(spec);
  if (!p.ok()) return p.error();
  return std::unique_ptr<DirectProcess>(std::make_unique<JobProcess>(std::move(*p)));
}

}  // namespace platform
