// Bounds on parallel tasks: the process-wide executor slots (no more tasks
// hold a slot than the parallel maximum), one task per Runtime kind at a
// time within a drain pass, and the parking of a task that waits for a
// person (it gives back its slot and kind meanwhile).
//
// The drain pass's kind lock (DrainRound) belongs to the executor. The slots
// and the human-wait ledger come from a SlotProvider; the Runtime selection
// layer registers its own, and until it does the executor's default counts
// slots in this process and knows no human waits (nobody reports one).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/cancel.h"

namespace executor {

// One parallel pass: the Runtime kinds held by its tasks.
class DrainRound {
 public:
  // Waits while another task of the pass holds `kind`, then holds it. False
  // when the context ended while the kind was busy. A stop wakes waiters.
  bool TakeKind(const platform::CancelToken& ctx, const std::string& kind);
  // Gives the kind back and wakes every waiter.
  void FreeKind(const std::string& kind);
  bool Busy(const std::string& kind);
  // How many times a kind was given back in the pass so far: a task that
  // finds it unchanged after TakeKind did not wait for another task.
  std::uint64_t Frees();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cond;
    std::set<std::string> busy;
    std::uint64_t frees = 0;
  };
  // Shared with the wake-up registered on the context, which may run on the
  // cancelling thread after the pass has ended.
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// One task's hold on executor capacity, owned by the task's thread. Park,
// Resume and Release may also come from the human-wait hook.
class SlotHold {
 public:
  virtual ~SlotHold() = default;
  // Takes the Runtime kind in the pass; false when the context ended first.
  virtual bool TakeKind(const platform::CancelToken& ctx, DrainRound& round, const std::string& kind) = 0;
  // Gives back the slot and the kind (each only when held).
  virtual void Park() = 0;
  // Takes a slot back at once when none is held, without the limit.
  virtual void Resume() = 0;
  // Gives back whatever is still held.
  virtual void Release() = 0;
};

class SlotProvider {
 public:
  virtual ~SlotProvider() = default;
  // A hold with a slot once fewer than `limit` (at least 1) are taken; null
  // when the context ends first.
  virtual std::unique_ptr<SlotHold> Acquire(const platform::CancelToken& ctx, int limit) = 0;
  // Registers a watcher of the task's human waits: called with true when the
  // task starts waiting (at once when it already waits) and false when the
  // wait ends. Returns the function that removes the watcher.
  virtual std::function<void()> WatchHumanWait(const std::string& task_id, std::function<void(bool)> fn) = 0;
};

// The default provider: slots counted in this process, no human waits.
std::shared_ptr<SlotProvider> NewLocalSlotProvider();

}  // namespace executor
