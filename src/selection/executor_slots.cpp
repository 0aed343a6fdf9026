#include "selection/executor_slots.h"

namespace selection {

std::shared_ptr<executor::ExecutorSlots> NewExecutorSlots(HumanWaitLedger& waits) {
  return executor::ExecutorSlots::New(
      [&waits](const std::string& task_id, std::function<void(bool)> fn) { return waits.Watch(task_id, std::move(fn)); });
}

}  // namespace selection
