// The workspace before a turn's run: its stamps (one walk under both rule
// sets, within its budget) and the round's baseline. Both need only the
// folder, so they are taken on threads of their own as early as the task is
// known to run here, beside the requests to the gateway, the gate and the
// tool channel; the turn takes them right before the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "executor/service_types.h"
#include "executor/stamps.h"
#include "platform/cancel.h"
#include "vocab/change_set.h"
#include "vocab/stamp_compare.h"

namespace executor {

// One round's file changes as the change-tracking layer observes them: the
// baseline is taken when the object is made, before the Runtime starts.
class TurnChanges {
 public:
  virtual ~TurnChanges() = default;
  // The round's change set against the baseline (an unavailable set says
  // why none could be made). One caller at a time: while the Runtime runs
  // and once more after it has exited.
  virtual vocab::ChangeSet Changes(const platform::CancelToken& ctx) = 0;
  // The walks of the workspace around the run that the final set may use:
  // the stamps before it (artifact rules) and a wait for those after it
  // (null when that walk failed or ran over its budget, or there is none).
  struct FinalLook {
    std::shared_ptr<const Scan> before;
    std::function<std::shared_ptr<const Scan>()> after;
    // What the walk after the run left out (WorkspaceScans::left_out).
    std::function<std::shared_ptr<const std::vector<std::string>>()> after_left_out;
    // The two walks (artifact rules) held side by side once; null when
    // either is missing. Its before table is `before`.
    std::function<std::shared_ptr<const vocab::StampComparison>()> compared;
  };
  // The set once the Runtime has exited: the last word on the round, so it
  // relies on no shortcut of the live ticks.
  virtual vocab::ChangeSet FinalChanges(const platform::CancelToken& ctx, const FinalLook& look) {
    (void)look;
    return Changes(ctx);
  }
  // Stamps of the walk before the run taken at or after this time (ns since
  // the epoch) may not tell a later change; the final set reads the turn's
  // comparison of the walks only when that lists its young stamps from
  // this time on. The largest value: none.
  virtual int64_t UnsureSince() const { return std::numeric_limits<int64_t>::max(); }
  // Whether the final set reads what the activity's last look at the files
  // notes (a plain folder learns its touched paths from it). When it does
  // not, the set is made while the workspace is scanned after the run.
  virtual bool FinalNeedsLastLook() const { return true; }
  // Ends the round: snapshots and watchers are given back.
  virtual void Close() = 0;
  // The change tracking's baseline of the round; null when there is none.
  virtual const changes::TaskBaseline* Baseline() const { return nullptr; }
  // Outside git the live diff works from a plain-folder baseline: whether
  // it could be built, and its summary or why it could not. None in git.
  struct PlainFolder {
    bool ok = false;
    std::string text;
  };
  virtual std::optional<PlainFolder> PlainFolderBaseline() const { return std::nullopt; }
};

// Change tracking as the look reaches it: a walk of the workspace folder
// under both rule sets, given up after `budget`, and the baseline of a
// round, made before the Runtime starts (null when none can be made; the
// turn then cannot tell which files a run changed). `scans` waits for the
// walk of the same folder taken beside it.
class WorkspaceLook {
 public:
  virtual ~WorkspaceLook() = default;
  virtual WorkspaceScans Scan(const std::string& dir, std::chrono::milliseconds budget) = 0;
  virtual std::unique_ptr<TurnChanges> Baseline(const platform::CancelToken& ctx, const std::string& dir,
                                                const ScansWait& scans) = 0;
  // The files changed in `dir` since `before` (a walk under the artifact
  // rules), as the JSON of a change set that a task handed back carries;
  // none when nothing changed, there is no `before` or the walk failed.
  virtual std::optional<std::string> InterruptedChanges(const std::string& dir, const vocab::StampTable* before) = 0;
};

class PreRunLook {
 public:
  // How long the walk may take before it is skipped: 3 s for each of the
  // two rule sets it scans under.
  static constexpr std::chrono::milliseconds kScanBudget{6000};

  // Starts both for `dir`; the baseline's git runs stop when `ctx` is
  // cancelled. `look` outlives the walk, which is not waited for.
  PreRunLook(WorkspaceLook& look, const platform::CancelToken& ctx, const std::string& dir);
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
