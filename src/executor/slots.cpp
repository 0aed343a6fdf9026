#include "executor/slots.h"

#include <optional>

namespace executor {

bool DrainRound::TakeKind(const platform::CancelToken& ctx, const std::string& kind) {
  std::shared_ptr<State> s = s_;
  int cb = ctx.OnCancel([s] {
    std::lock_guard<std::mutex> lock(s->mu);
    s->cond.notify_all();
  });
  bool ok = true;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    while (s->busy.count(kind)) {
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

class LocalSlots;

class LocalHold : public SlotHold {
 public:
  explicit LocalHold(std::shared_ptr<LocalSlots> slots) : slots_(std::move(slots)) {}
  ~LocalHold() override { Release(); }
  bool TakeKind(const platform::CancelToken& ctx, DrainRound& round, const std::string& kind) override;
  void Park() override;
  void Resume() override;
  void Release() override { Park(); }

 private:
  std::shared_ptr<LocalSlots> slots_;
  std::mutex mu_;
  bool slot_ = true;
  std::string kind_;
  std::optional<DrainRound> round_;  // shares the pass's state
};

class LocalSlots : public SlotProvider, public std::enable_shared_from_this<LocalSlots> {
 public:
  std::unique_ptr<SlotHold> Acquire(const platform::CancelToken& ctx, int limit) override {
    if (limit < 1) limit = 1;
    std::shared_ptr<LocalSlots> self = shared_from_this();
    int cb = ctx.OnCancel([self] {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->changed_.notify_all();
    });
    bool got = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      while (!ctx.Cancelled()) {
        if (count_ < limit) {
          ++count_;
          got = true;
          break;
        }
        changed_.wait(lock);
      }
    }
    ctx.RemoveCallback(cb);
    if (!got) return nullptr;
    return std::make_unique<LocalHold>(shared_from_this());
  }

  std::function<void()> WatchHumanWait(const std::string&, std::function<void(bool)>) override {
    return [] {};
  }

  void Add(int delta) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += delta;
    if (count_ < 0) count_ = 0;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int count_ = 0;
};

bool LocalHold::TakeKind(const platform::CancelToken& ctx, DrainRound& round, const std::string& kind) {
  // The kind wait never holds the hold's own lock.
  if (!round.TakeKind(ctx, kind)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  kind_ = kind;
  round_ = round;
  return true;
}

void LocalHold::Park() {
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

void LocalHold::Resume() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!slot_) {
    slot_ = true;
    slots_->Add(1);
  }
}

}  // namespace

std::shared_ptr<SlotProvider> NewLocalSlotProvider() { return std::make_shared<LocalSlots>(); }

}  // namespace executor
