// The next-step decision at the end of a turn: continue, retry after a
// failure, wait for a person, delivered, stop, or check the remaining plan
// step. Pure functions of their inputs.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "executor/loop_context.h"
#include "vocab/loop_state.h"
#include "vocab/plan_marker.h"
#include "vocab/turn_marker.h"

namespace executor {

struct NextStepInput {
  std::string verdict;
  vocab::TurnIntent intent;
  const vocab::LoopState* state = nullptr;  // may be absent
  vocab::LoopBudget budget = vocab::DefaultLoopBudget();
  int files_changed = 0;
  // The delivery target named by the task is on disk and the task changed
  // files in this turn or an earlier one.
  bool deliverable_on_disk = false;
  bool verify_step_turn = false;
};

struct NextStepDecision {
  int code = kStop;
  std::string reason;
};

NextStepDecision DecideNextStep(const NextStepInput& in);

// Steps whose state is not "done"; 0 for no plan.
int PlanUnfinishedCount(const std::optional<vocab::TaskPlan>& plan);

// Records the proof of a passed verification in the ledger (created when
// absent) and answers whether exec_verified or its segment changed. A
// missing loop context gives false.
bool NoteExecVerification(LoopContext* lc, int passed, int failed, int files_changed);
// ExecVerified is set in the requirement segment the loop started with.
bool ExecVerifiedEarlierOf(const LoopContext* lc);

}  // namespace executor
