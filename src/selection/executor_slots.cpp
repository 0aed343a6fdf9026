#include "selection/executor_slots.h"

#include <mutex>
#include <optional>
#include <string>

namespace selection {
namespace {

// The slot is this layer's SlotHold; the kind is held in the executor's own
// drain round, which the executor hands in per pass.
class Hold : public executor::SlotHold {
 public:
  explicit Hold(std::shared_ptr<selection::SlotHold> slot) : slot_(std::move(slot)) {}
  ~Hold() override { Release(); }

  bool TakeKind(const platform::CancelToken& ctx, executor::DrainRound& round, const std::string& kind) override {
    // The kind wait never holds this hold's lock: a park from the wait
    // watcher must get through meanwhile.
    if (!round.TakeKind(ctx, kind)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    kind_ = kind;
    round_ = round;
    return true;
  }
  void Park() override {
    std::lock_guard<std::mutex> lock(mu_);
    slot_->Park();
    if (round_) {
      round_->FreeKind(kind_);
      round_.reset();
    }
  }
  void Resume() override {
    std::lock_guard<std::mutex> lock(mu_);
    slot_->Resume();
  }
  void Release() override { Park(); }

 private:
  std::mutex mu_;
  std::shared_ptr<selection::SlotHold> slot_;
  std::string kind_;
  std::optional<executor::DrainRound> round_;  // shares the pass's state
};

class Provider : public executor::SlotProvider {
 public:
  Provider(ExecutorSlots& slots, HumanWaitLedger& waits) : slots_(slots), waits_(waits) {}

  std::unique_ptr<executor::SlotHold> Acquire(const platform::CancelToken& ctx, int limit) override {
    std::shared_ptr<selection::SlotHold> slot = slots_.Acquire(ctx, limit);
    if (!slot) return nullptr;
    return std::make_unique<Hold>(std::move(slot));
  }
  std::function<void()> WatchHumanWait(const std::string& task_id, std::function<void(bool)> fn) override {
    return waits_.Watch(task_id, std::move(fn));
  }

 private:
  ExecutorSlots& slots_;
  HumanWaitLedger& waits_;
};

}  // namespace

std::shared_ptr<executor::SlotProvider> NewExecutorSlotProvider(ExecutorSlots& slots, HumanWaitLedger& waits) {
  return std::make_shared<Provider>(slots, waits);
}

}  // namespace selection
