/*
 * Counts the executor's slots and hands each task a hold that gives back what it took. A task
 * first acquires a hold, which comes with a slot, then takes its Runtime kind through it; both
 * steps block until there is room or the context ends. Parking, releasing or dropping the hold
 * wakes the waiters, who check again for themselves. Locks are taken from the hold inwards to the
 * counter or the pass, and neither calls back into a hold.
 */
#include "executor/slots.h"

#include <optional>

namespace executor {

bool DrainRound::TakeKind(const platform::CancelToken& ctx, const std::string& kind) {
  std::shared_ptr<State> s = s_;
  // Registered before the mutex is taken, since the callback locks it too. That lock keeps the
  // wake-up from slipping in between a waiter's look at the context and its wait.
  int cb = ctx.OnCancel([s] {
    std::lock_guard<std::mutex> lock(s->mu);
    s->cond.notify_all();
  });
  bool ok = true;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    while (s->busy.count(kind)) {
      // Looked at only while the kind is busy, so a free kind is taken even under an ended
      // context.
      if (ctx.Cancelled()) {
        ok = false;
        break;
      }
      s->cond.wait(lock);
    }
    if (ok) s->busy.insert(kind);
  }
  ctx.RemoveCallback(cb);
  return ok;
}

void DrainRound::FreeKind(const std::string& kind) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->busy.erase(kind);
  ++s_->frees;
  s_->cond.notify_all();
}

std::uint64_t DrainRound::Frees() {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->frees;
}

bool DrainRound::Busy(const std::string& kind) {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->busy.count(kind) > 0;
}

namespace {

class Hold : public SlotHold {
 public:
  explicit Hold(std::shared_ptr<ExecutorSlots> slots) : slots_(std::move(slots)) {}
  ~Hold() override { Release(); }
  bool TakeKind(const platform::CancelToken& ctx, DrainRound& round, const std::string& kind) override;
  void Park() override;
  void Resume() override;
  void Release() override { Park(); }

 private:
  std::shared_ptr<ExecutorSlots> slots_;
  std::mutex mu_;
  // Starts true because Acquire has already counted the slot.
  bool slot_ = true;
  std::string kind_;
  std::optional<DrainRound> round_;  // shares the pass's state
};

bool Hold::TakeKind(const platform::CancelToken& ctx, DrainRound& round, const std::string& kind) {
  // The kind wait never holds the hold's own lock: a park from the
  // human-wait watcher must get through meanwhile.
  if (!round.TakeKind(ctx, kind)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  kind_ = kind;
  round_ = round;
  return true;
}

// Each part is marked as gone when it is given back, so a second park, or the destructor after a
// release, changes nothing.
void Hold::Park() {
  std::lock_guard<std::mutex> lock(mu_);
  if (slot_) {
    slot_ = false;
    slots_->Add(-1);
  }
  if (round_) {
    round_->FreeKind(kind_);
    round_.reset();
  }
}

void Hold::Resume() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!slot_) {
    slot_ = true;
    slots_->Add(1);
  }
}

}  // namespace

std::shared_ptr<ExecutorSlots> ExecutorSlots::New(HumanWaitWatch watch) {
  // The constructor is private and so out of reach of make_shared.
  return std::shared_ptr<ExecutorSlots>(new ExecutorSlots(std::move(watch)));
}

std::unique_ptr<SlotHold> ExecutorSlots::Acquire(const platform::CancelToken& ctx, int limit) {
  if (limit < 1) limit = 1;
  std::shared_ptr<ExecutorSlots> self = shared_from_this();
  int cb = ctx.OnCancel([self] {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->changed_.notify_all();
  });
  bool got = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (count_ < limit) {
        ++count_;
        got = true;
        break;
      }
      if (ctx.Cancelled()) break;
      changed_.wait(lock);
    }
  }
  ctx.RemoveCallback(cb);
  if (!got) return nullptr;
  return std::make_unique<Hold>(std::move(self));
}

std::function<void()> ExecutorSlots::WatchHumanWait(const std::string& task_id, std::function<void(bool)> fn) {
  // An empty function rather than none, so the caller can call the result without a check.
  if (!watch_) return [] {};
  return watch_(task_id, std::move(fn));
}

int ExecutorSlots::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

void ExecutorSlots::Add(int delta) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += delta;
  if (count_ < 0) count_ = 0;
  changed_.notify_all();
}

}  // namespace executor
