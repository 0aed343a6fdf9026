#include "selection/slots.h"

#include <chrono>

namespace selection {
namespace {

// How soon a waiter notices that its context ended while nothing else woke it.
constexpr std::chrono::milliseconds kCancelPoll{50};

}  // namespace

std::shared_ptr<SlotHold> ExecutorSlots::Acquire(const platform::CancelToken& ctx, int64_t limit) {
  if (limit < 1) limit = 1;
  std::unique_lock lock(mu_);
  for (;;) {
    if (count_ < limit) {
      ++count_;  // no wake-up for a take
      return std::make_shared<SlotHold>(this);
    }
    if (ctx.Cancelled()) return nullptr;
    // Every Add bumps the generation under the lock, so a give-back between
    // the check above and this wait is never missed; the end of the context
    // is noticed within one poll period.
    uint64_t seen = generation_;
    changed_.wait_for(lock, kCancelPoll, [&] { return generation_ != seen; });
  }
}

void ExecutorSlots::Add(int64_t delta) {
  std::lock_guard lock(mu_);
  count_ += delta;
  if (count_ < 0) count_ = 0;
  ++generation_;
  changed_.notify_all();
}

int64_t ExecutorSlots::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

ExecutorSlots& ProcessSlots() {
  static ExecutorSlots* slots = new ExecutorSlots;  // lives as long as the process
  return *slots;
}

bool DrainRound::TakeKind(const platform::CancelToken& ctx, const std::string& kind) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!busy_.count(kind)) {
      busy_[kind] = true;
      return true;
    }
    if (ctx.Cancelled()) return false;
    cond_.wait_for(lock, kCancelPoll);
  }
}

void DrainRound::FreeKind(const std::string& kind) {
  std::lock_guard lock(mu_);
  busy_.erase(kind);
  cond_.notify_all();
}

bool DrainRound::Busy(const std::string& kind) const {
  std::lock_guard lock(mu_);
  return busy_.count(kind) > 0;
}

bool SlotHold::TakeKind(const platform::CancelToken& ctx, const std::shared_ptr<DrainRound>& round,
                        const std::string& kind) {
  if (!round || !round->TakeKind(ctx, kind)) return false;
  std::lock_guard lock(mu_);
  round_ = round;
  kind_ = kind;
  kind_held_ = true;
  return true;
}

void SlotHold::Park() {
  std::lock_guard lock(mu_);
  if (slot_) {
    slot_ = false;
    slots_->Add(-1);
  }
  if (kind_held_ && round_) {
    kind_held_ = false;
    round_->FreeKind(kind_);
  }
}

void SlotHold::Resume() {
  std::lock_guard lock(mu_);
  if (!slot_) {
    slot_ = true;
    slots_->Add(1);
  }
}

void SlotHold::Release() { Park(); }

bool SlotHold::HoldsSlot() const {
  std::lock_guard lock(mu_);
  return slot_;
}

bool SlotHold::HoldsKind() const {
  std::lock_guard lock(mu_);
  return kind_held_;
}

void Park(SlotHold* hold) {
  if (hold) hold->Park();
}
void Resume(SlotHold* hold) {
  if (hold) hold->Resume();
}
void Release(SlotHold* hold) {
  if (hold) hold->Release();
}

}  // namespace selection
