// The frames that ask the Runtime for the turn-signal line and the plan line
// at the end of its answer, the planning frame of a task's first round, and
// taking the two lines out of the answer again.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "executor/loop_context.h"
#include "vocab/plan_marker.h"
#include "vocab/task.h"
#include "vocab/turn_marker.h"

namespace turn {

std::string TurnSignalFrame();
std::string PlanningFrame();

// The text with the turn-signal and plan protocol frames; unchanged when it
// already names the turn marker.
std::string WithTurnSignalProtocol(const std::string& system_text);
// First round only, for a task without parent or acceptance test that needs
// two tiers or more, or (when `hired_count` is given) a workspace with two
// employees or more.
bool PlanningFrameWanted(const executor::LoopContext* loop, const std::function<int()>& hired_count,
                         const vocab::CommandPayload& task);
std::string WithPlanningFrame(const std::string& system_text);

vocab::TurnSplit TakeTurnIntent(std::string_view answer);
vocab::PlanSplit TakePlan(std::string_view answer);

}  // namespace turn
