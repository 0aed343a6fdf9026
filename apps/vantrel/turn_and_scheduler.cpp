// The shipped turn and the Runtime scheduler that hands it its tasks.
#include "services.h"

#include "selection/executor_scheduler.h"
#include "turn/execute.h"

namespace {

// The executor asks the Runtime scheduler, for every pending task, whether
// to claim it and with which Runtime.
class ExecutorSchedulers : public executor::SchedulerMaker {
 public:
  std::unique_ptr<executor::Scheduler> Make(const front::Config& cfg,
                                            std::shared_ptr<runtimes::RuntimeAdapter> configured,
                                            const std::string& program) override {
    return selection::NewExecutorScheduler(cfg, std::move(configured), program);
  }
};

}  // namespace

std::unique_ptr<executor::TurnRunner> MakeTurn(const executor::TurnServices& services) {
  return std::make_unique<executor::Turn>(services);
}

std::unique_ptr<executor::SchedulerMaker> MakeSchedulerMaker() { return std::make_unique<ExecutorSchedulers>(); }
