// One turn of a claimed task: the Runtime chosen for it is started inside
// the permissions granted for the task, its progress is relayed, its answer
// judged and delivered (or the task handed back), and the session it left
// is kept for the next task. The program registers it as the executor's
// turn; later layers reach it through the executor's hooks.
#pragma once

#include "executor/hooks.h"
#include "executor/turn.h"

namespace executor {

TurnResult ExecuteTurn(TurnEnv& env);

// The delivery gate over a finished run: the verdict word the gateway, the
// turn loop and the workspace memory see.
struct GateVerdict {
  std::string verdict;
  std::string state;
  std::vector<std::string> missing;
  std::string why;
};
GateVerdict DeliveryGateVerdict(const Hooks& hooks, const std::string& status, int runtime_denials,
                                const std::string& outcome_kind, const std::string& outcome_rule,
                                const DeliveryFacts& facts);

}  // namespace executor
