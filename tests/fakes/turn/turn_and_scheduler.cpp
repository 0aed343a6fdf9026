// vantrel-scripted's turn and scheduler, in place of the shipped ones: the
// rest of its services are the program's own.
#include "apps/vantrel/services.h"
#include "tests/fakes/turn/scripted_turn.h"

void WireTurnAndScheduler(executor::Hooks& h, const selection::SchedulerServices&,
                          const selection::AutoInstallServices&) {
  h.turn = scripted::Turn;
  h.scheduler = scripted::NewScheduler;
}
