// After a round of a task fails with a switch class: resume the same
// Runtime in another round, or hand the task back so that another Runtime
// takes it; and the pause before a resume after a transient failure.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/cancel.h"
#include "vocab/loop_state.h"

namespace selection {

inline constexpr std::chrono::seconds kTransientBackoff{20};

// The explanation of a switch class; empty for a class in neither table.
std::string SwitchClassExplanation(std::string_view cls);
// Classes after which the Runtime never gets another round.
bool NoRecoveryClass(std::string_view cls);

// The last switch class of a task's loop and how many rounds in a row
// ended with it.
struct SwitchStreak {
  std::string lastClass;
  int streak = 0;
  // Records a round's class (empty: the round had none) and returns the
  // streak after it.
  int Note(std::string_view cls);
};

// The turn loop's budget as the switch policy reads it.
struct LoopBudget {
  const vocab::LoopState* state = nullptr;  // absent: no loop to recover in
  int turnCap = 52;
  int recoveryCap = 3;
  int spinCap = 3;
};
// The loop can take one more round.
bool LoopCanRecover(const LoopBudget* loop);

struct SwitchDecision {
  bool stay = false;
  std::string reason;
  std::chrono::nanoseconds backoff{0};
};
SwitchDecision DecideRuntimeSwitch(std::string_view cls, int streak, bool progressed, bool canRecover);

// Waits `d`; true when the pause ran out (or was not positive), false when
// `ctx` was cancelled first.
bool WaitTransientBackoff(const platform::CancelToken& ctx, std::chrono::nanoseconds d);

}  // namespace selection
