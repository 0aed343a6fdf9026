// The shipped turn and the Runtime scheduler that hands it its tasks.
#include "services.h"

#include "selection/executor_scheduler.h"
#include "turn/execute.h"

namespace {

// The executor asks the Runtime scheduler, for every pending task, whether
// to claim it and with which Runtime.
class ExecutorSchedulers : public executor::SchedulerMaker {
 public:
  ExecutorSchedulers(selection::SchedulerServices scheduler, selection::AutoInstallServices install)
      : scheduler_(std::move(scheduler)), install_(std::move(install)) {}
  std::unique_ptr<executor::Scheduler> Make(const front::Config& cfg,
                                            std::shared_ptr<runtimes::RuntimeAdapter> configured,
                                            const std::string& program) override {
    return selection::NewExecutorScheduler(cfg, std::move(configured), program, scheduler_, install_);
  }

 private:
  selection::SchedulerServices scheduler_;
  selection::AutoInstallServices install_;
};

}  // namespace

std::unique_ptr<executor::TurnRunner> MakeTurn(const turn::TurnServices& services) {
  return std::make_unique<turn::Turn>(services);
}

std::unique_ptr<executor::SchedulerMaker> MakeSchedulerMaker(const selection::SchedulerServices& scheduler,
                                                             const selection::AutoInstallServices& install) {
  return std::make_unique<ExecutorSchedulers>(scheduler, install);
}
