// The executor's slots and human waits, backed by this layer's process-wide
// slot counter and the human-wait ledger the exec-guard broker writes: a task
// whose permission card waits on the user's phone gives its slot and its
// Runtime kind to the next task until the card is answered.
#pragma once

#include <memory>

#include "executor/slots.h"
#include "selection/human_wait.h"
#include "selection/slots.h"

namespace selection {

std::shared_ptr<executor::SlotProvider> NewExecutorSlotProvider(ExecutorSlots& slots, HumanWaitLedger& waits);

}  // namespace selection
