// The shipped turn and the Runtime scheduler that hands it its tasks.
#include "services.h"

#include "selection/executor_scheduler.h"
#include "turn/execute.h"

void WireTurnAndScheduler(executor::Hooks& h, const selection::SchedulerServices& scheduler,
                          const selection::AutoInstallServices& install) {
  h.turn = executor::ExecuteTurn;
  // The executor asks the Runtime scheduler, for every pending task,
  // whether to claim it and with which Runtime.
  h.scheduler = [scheduler, install](const front::Config& cfg, std::shared_ptr<runtimes::RuntimeAdapter> configured,
                                     const std::string& program) {
    return selection::NewExecutorScheduler(cfg, std::move(configured), program, scheduler, install);
  };
}
