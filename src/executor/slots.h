// Bounds on parallel tasks: the process-wide executor slots (no more tasks
// hold a slot than the parallel maximum), one task per Runtime kind at a
// time within a drain pass, and the parking of a task that waits for a
// person (it gives back its slot and kind meanwhile).
//
// The slots are counted here, once per executor (ExecutorSlots). Who waits
// for a person is known to the Runtime selection layer, which hands in the
// watcher of its human-wait ledger; without one no task ever parks.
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

// Registers a watcher of a task's human waits (see
// SlotProvider::WatchHumanWait) and returns the function that removes it.
using HumanWaitWatch = std::function<std::function<void()>(const std::string& task_id, std::function<void(bool)> fn)>;

// The slots counted in this process. Made by New(), since every hold keeps
// the counter alive.
class ExecutorSlots final : public SlotProvider, public std::enable_shared_from_this<ExecutorSlots> {
 public:
  // Human waits come from `watch`; without it nobody reports one.
  static std::shared_ptr<ExecutorSlots> New(HumanWaitWatch watch = {});

  std::unique_ptr<SlotHold> Acquire(const platform::CancelToken& ctx, int limit) override;
  std::function<void()> WatchHumanWait(const std::string& task_id, std::function<void(bool)> fn) override;
  // Slots held now.
  int Count() const;
  // Changes the count by `delta` (never below 0) and wakes every waiter.
  void Add(int delta);

 private:
  explicit ExecutorSlots(HumanWaitWatch watch) : watch_(std::move(watch)) {}

  HumanWaitWatch watch_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace executor
