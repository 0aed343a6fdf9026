// Linked only into vantrel-scripted: fixes the scripted turn and scheduler
// before main() wires the program.
#include "executor/hooks.h"
#include "tests/fakes/turn/scripted_turn.h"

namespace {

const bool registered = [] {
  executor::PinTurnForTests(scripted::Turn, scripted::NewScheduler);
  return true;
}();

}  // namespace
