// Bounds on the tasks an executor runs at once: a process-wide count of
// executor slots, and within one drain round at most one task per Runtime
// kind. A task's hold on both is a SlotHold; a task that waits for a person
// parks its hold (gives both back) and resumes it (takes a slot back, never
// the kind) when the wait ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/cancel.h"

namespace selection {

class SlotHold;

// The executor's slot counter. One per process (ProcessSlots()); tests make
// their own.
class ExecutorSlots {
 public:
  // Waits until fewer than `limit` slots are held (a limit below 1 counts as
  // 1), then takes one. Null when `ctx` ended while waiting; the count is
  // then unchanged.
  std::shared_ptr<SlotHold> Acquire(const platform::CancelToken& ctx, int64_t limit);
  // Changes the count by `delta` (never below 0) and wakes every waiter.
  void Add(int64_t delta);
  int64_t Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int64_t count_ = 0;
  uint64_t generation_ = 0;  // bumped by every Add
};

ExecutorSlots& ProcessSlots();

// One parallel pass of the drain over the pending tasks.
class DrainRound {
 public:
  // Marks the kind busy, waiting while another task holds it; false when
  // `ctx` ended while the kind was busy (a free kind is taken even then).
  bool TakeKind(const platform::CancelToken& ctx, const std::string& kind);
  void FreeKind(const std::string& kind);
  bool Busy(const std::string& kind) const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cond_;
  std::map<std::string, bool> busy_;
};

// One task's hold on executor capacity, made by ExecutorSlots::Acquire.
class SlotHold {
 public:
  explicit SlotHold(ExecutorSlots* slots) : slots_(slots) {}

  // Waits in the round until no other task holds `kind`, then records it.
  // False, with the hold untouched, when `ctx` ended meanwhile.
  bool TakeKind(const platform::CancelToken& ctx, const std::shared_ptr<DrainRound>& round, const std::string& kind);
  // Gives back the slot and frees the kind (each only when held).
  void Park();
  // Takes a slot back when none is held, without waiting and without looking
  // at the limit; the kind is never taken back.
  void Resume();
  // Gives back whatever is still held; used once as the task's thread ends.
  void Release();

  bool HoldsSlot() const;
  bool HoldsKind() const;

 private:
  mutable std::mutex mu_;
  ExecutorSlots* slots_;
  bool slot_ = true;
  std::string kind_;
  bool kind_held_ = false;
  std::shared_ptr<DrainRound> round_;
};

// Null-tolerant forms for callers that may hold no hold.
void Park(SlotHold* hold);
void Resume(SlotHold* hold);
void Release(SlotHold* hold);

}  // namespace selection
