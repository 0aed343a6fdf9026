// A started process with something that must last exactly as long as it:
// `after` runs once the process and its tree are stopped and reaped (when
// the wrapper goes away), and whatever `after` holds is released then.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/process.h"

namespace enforce {

class ProcessWithAfter final : public platform::Process {
 public:
  ProcessWithAfter(std::unique_ptr<platform::Process> inner, std::function<void()> after)
      : inner_(std::move(inner)), after_(std::move(after)) {}
  ~ProcessWithAfter() override {
    inner_.reset();  // stops and reaps the tree first
    if (after_) after_();
    after_ = nullptr;
  }
  platform::Pid pid() const override { return inner_->pid(); }
  std::unique_ptr<platform::PipeEnd> TakeStdin() override { return inner_->TakeStdin(); }
  std::unique_ptr<platform::PipeEnd> TakeStdout() override { return inner_->TakeStdout(); }
  std::unique_ptr<platform::PipeEnd> TakeStderr() override { return inner_->TakeStderr(); }
  base::Result<platform::ExitStatus> Wait() override { return inner_->Wait(); }
  base::Result<std::optional<platform::ExitStatus>> WaitFor(std::chrono::milliseconds t) override {
    return inner_->WaitFor(t);
  }
  void KillTree(std::chrono::milliseconds grace) override { inner_->KillTree(grace); }

 private:
  std::unique_ptr<platform::Process> inner_;
  std::function<void()> after_;
};

}  // namespace enforce
