// One pass of the executor loop over the workspace's pending tasks: for each,
// in the gateway's order, the scheduler's verdict, the claim (a 409 is
// another executor's win, not an error), the Runtime plan, the environment
// pre-check and the task's turn loop. With more than one parallel slot the
// tasks run in threads of their own, bounded by the executor slots and by
// one task per Runtime kind at a time within the pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/error.h"
#include "executor/claims.h"
#include "executor/printer.h"
#include "executor/scheduler.h"
#include "executor/slots.h"
#include "executor/wait_group.h"
#include "gateway/client.h"
#include "platform/cancel.h"
#include "runtimes/adapter.h"

namespace executor {

struct LoopServices;

struct DrainDeps {
  gateway::Client& client;
  Printer& out;
  std::shared_ptr<runtimes::RuntimeAdapter> agent_adapter;
  std::string program;  // the first word of the configured Runtime
  const ClaimRegistry& claims;
  WaitGroup& tasks;  // the process-wide count of running task threads
  const LoopServices& services;  // the program's
  // Ids of malformed records already warned about (touched by the loop
  // thread only).
  std::set<std::string>* warned = nullptr;
};

struct DrainResult {
  int ran = 0;
  base::Error error;
  // In parallel mode, the count as it grows afterwards: a task that waited
  // for a person ends after the pass, and is counted then.
  std::shared_ptr<const std::atomic<int>> ran_in_the_end;
  // The tasks run, once every task of the pass has ended.
  int RanInTheEnd() const { return ran_in_the_end ? ran_in_the_end->load() : ran; }
};

DrainResult Drain(const platform::CancelToken& ctx, DrainDeps& deps);

// Where a claimed task runs. Alone (a serial pass, and the default) it runs
// on the loop thread: it never waits for its Runtime kind and never parks
// for a person. In a parallel pass it holds an executor slot, holds its
// Runtime kind within the pass (waiting while another task holds it), and
// gives both back while it waits for a person, calling `settled`.
class TaskLane {
 public:
  TaskLane() = default;
  TaskLane(DrainRound& round, SlotHold& hold, std::function<void()> settled)
      : round_(&round), hold_(&hold), settled_(std::move(settled)) {}

  bool Alone() const { return round_ == nullptr; }
  // How many times a kind was given back in the pass so far (0 alone).
  std::uint64_t Frees() const;
  bool Busy(const std::string& kind) const;
  // Holds the kind; false when the executor stopped while another task of
  // the pass held it. Alone: at once.
  bool TakeKind(const platform::CancelToken& ctx, const std::string& kind) const;
  // Parks the task's hold while it waits for a person; returns the function
  // that stops watching (none alone).
  std::function<void()> WatchHumanWait(SlotProvider& slots, const std::string& task_id) const;

 private:
  DrainRound* round_ = nullptr;
  SlotHold* hold_ = nullptr;
  std::function<void()> settled_;
};

// The claim decision, the claim, the Runtime plan, the environment
// pre-check and the task's turn loop, in `lane`. Whether the task was
// claimed and run.
bool ClaimAndRun(const platform::CancelToken& ctx, DrainDeps& deps, Scheduler& scheduler,
                 const vocab::CommandPayload& task, const TaskLane& lane = TaskLane());

}  // namespace executor
