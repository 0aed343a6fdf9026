// One turn of a claimed task: the Runtime chosen for it is started inside
// the permissions granted for the task, its progress is relayed, its answer
// judged and delivered (or the task handed back), and the session it left
// is kept for the next task. The program makes it with the services it
// drives and hands it to the executor loop.
#pragma once

#include "executor/turn.h"
#include "turn/turn_services.h"

namespace turn {

class Turn : public executor::TurnRunner {
 public:
  explicit Turn(const TurnServices& services) : services_(services) {}
  executor::TurnResult Run(executor::TurnEnv& env) override;

 private:
  TurnServices services_;
};

// The delivery gate over a finished run: the verdict word the gateway, the
// turn loop and the workspace memory see.
struct GateVerdict {
  std::string verdict;
  std::string state;
  std::vector<std::string> missing;
  std::string why;
};
GateVerdict DeliveryGateVerdict(TurnWorkforce& workforce, const std::string& status, int runtime_denials,
                                const std::string& outcome_kind, const std::string& outcome_rule,
                                const DeliveryFacts& facts);

}  // namespace turn
