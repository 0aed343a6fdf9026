// The executor's slots with the human-wait ledger the exec-guard broker
// writes: a task whose permission card waits on the user's phone gives its
// slot and its Runtime kind to the next task until the card is answered.
#pragma once

#include <memory>

#include "executor/slots.h"
#include "selection/human_wait.h"

namespace selection {

std::shared_ptr<executor::ExecutorSlots> NewExecutorSlots(HumanWaitLedger& waits);

}  // namespace selection
