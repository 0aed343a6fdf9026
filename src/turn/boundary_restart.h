// A tier the user approves while the Runtime runs may widen the run's OS
// boundary (Landlock on Linux): the command that asked for it would still
// fail inside the old one. The exec gate's broker then asks the turn, on its
// own thread, whether the tier changes the boundary; when it does, the run
// in progress is stopped and the turn starts the Runtime again inside the
// boundary made for the new grants, resuming its session where it can.
//
// The state shared between the broker's thread and the turn: the plan in
// force, the one tier waiting for a restart, and the cancel of the current
// run. The turn replaces the cancel only between runs; the broker only
// reads and calls it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "executor/service_types.h"
#include "platform/cancel.h"

namespace turn {

class BoundaryRestart {
 public:
  // The plan of the current run (null: the run has no OS boundary).
  void StorePlan(executor::BoundaryPlan plan);
  executor::BoundaryPlan LoadPlan() const;

  // Asks for a restart for `tier`: false, and nothing changes, while one is
  // waiting already.
  bool Request(const std::string& tier);
  // The waiting tier (empty: none), cleared.
  std::string Take();
  // The commands whose approval answered "restart" (each asked for a tier
  // that widens the boundary), in order; cleared. The restarted run runs
  // them again.
  void NoteCommand(const std::string& command);
  std::vector<std::string> TakeCommands();

  // The run context of the current run; CancelRun stops it.
  void SetRun(platform::CancelToken run);
  void CancelRun() const;

 private:
  mutable std::mutex plan_mu_;
  executor::BoundaryPlan plan_;
  mutable std::mutex tier_mu_;
  std::string tier_;
  std::vector<std::string> commands_;
  mutable std::mutex run_mu_;
  platform::CancelToken run_;
};

// True only when there is a plan and `tier` (trimmed) is neither empty nor
// "read" nor granted by the plan already.
bool BoundaryRestartNeeded(const executor::BoundaryPlan& plan, std::string_view tier);

// The broker's hook for a tier granted remotely for `command`: true when the
// tier changes the boundary (the waiting command is told the Runtime
// restarts, and is noted); the first such approval stops the current run.
std::function<bool(const std::string& tier, const std::string& command)> BoundaryRestartDecider(
    std::shared_ptr<BoundaryRestart> restart);

// The line and progress detail of the `n`th restart for `label` with `kind`.
std::string BoundaryRestartNotice(std::string_view label, std::string_view kind, int n, bool resumable);

}  // namespace turn
