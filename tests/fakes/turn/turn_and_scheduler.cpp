// vantrel-scripted's turn and scheduler, in place of the shipped ones: the
// rest of its services are the program's own.
#include "apps/vantrel/services.h"
#include "tests/fakes/turn/scripted_turn.h"

namespace {

class ScriptedTurn : public executor::TurnRunner {
 public:
  executor::TurnResult Run(executor::TurnEnv& env) override { return scripted::Turn(env); }
};

class ScriptedSchedulers : public executor::SchedulerMaker {
 public:
  std::unique_ptr<executor::Scheduler> Make(const front::Config& cfg,
                                            std::shared_ptr<runtimes::RuntimeAdapter> configured,
                                            const std::string& program) override {
    return scripted::NewScheduler(cfg, std::move(configured), program);
  }
};

}  // namespace

std::unique_ptr<executor::TurnRunner> MakeTurn(const turn::TurnServices&) { return std::make_unique<ScriptedTurn>(); }

std::unique_ptr<executor::SchedulerMaker> MakeSchedulerMaker(const selection::SchedulerServices&,
                                                             const selection::AutoInstallServices&) { return std::make_unique<ScriptedSchedulers>(); }
