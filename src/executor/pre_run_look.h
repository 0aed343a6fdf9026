// The workspace before a turn's run: its stamps (one walk under both rule
// sets, within its budget) and the round's baseline. Both need only the
// folder, so they are taken on threads of their own as early as the task is
// known to run here, beside the requests to the gateway, the gate and the
// tool channel; the turn takes them right before the run.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "executor/hooks.h"
#include "platform/cancel.h"

namespace executor {

class PreRunLook {
 public:
  // How long the walk may take before it is skipped: 3 s for each of the
  // two rule sets it scans under.
  static constexpr std::chrono::milliseconds kScanBudget{6000};

  // Starts both for `dir`; the baseline's git runs stop when `ctx` is
  // cancelled.
  PreRunLook(std::shared_ptr<const Hooks> hooks, const platform::CancelToken& ctx, const std::string& dir);
  // A look not taken: the baseline's git runs are stopped and waited for,
  // and the baseline is given back (no process or folder of it outlives
  // the look). The walk only reads; it ends by itself within its budget and
  // its tables are dropped.
  ~PreRunLook();
  PreRunLook(const PreRunLook&) = delete;
  PreRunLook& operator=(const PreRunLook&) = delete;

  // The folder the look is of.
  const std::string& dir() const { return dir_; }
  std::optional<WorkspaceScans> TakeScans();
  std::unique_ptr<TurnChanges> TakeChanges();

 private:
  std::string dir_;
  platform::CancelToken ctx_;
  std::shared_future<WorkspaceScans> scans_;  // from a promise: dropping it does not wait
  std::future<std::unique_ptr<TurnChanges>> changes_;
};

}  // namespace executor
