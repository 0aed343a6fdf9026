// The Runtime scheduler as the executor reaches it: one per pass (and one at
// start-up), answering the executor's questions from a RuntimeScheduler and
// turning its answers into the executor's records.
#pragma once

#include <memory>
#include <string>

#include "executor/scheduler.h"
#include "front/config.h"
#include "runtimes/adapter.h"
#include "selection/auto_install.h"
#include "selection/scheduler.h"

namespace selection {

// The executor's records of a verdict and of a choice.
executor::LocalVerdict ToExecutorVerdict(const LocalVerdict& v);
executor::RuntimeChoice ToExecutorChoice(const RuntimeChoice& c);

// The factory the program hands the executor as its scheduler, with the
// services main built; their empty members take the defaults.
std::unique_ptr<executor::Scheduler> NewExecutorScheduler(const front::Config& cfg,
                                                          std::shared_ptr<runtimes::RuntimeAdapter> configured,
                                                          const std::string& program, SchedulerServices services,
                                                          AutoInstallServices install);

}  // namespace selection
