// What a turn does with its outcome verdict before the final look at the
// workspace: it records a tool channel the run proved, prints the
// enforcement and command-gate accounts, asks for the write tier when the
// Runtime only wrote a plan, reports the downgraded notes, turns "done" into
// "failed" for a verdict that is not SUCCESS, and hands the task to another
// Runtime when this one left the controlled tools aside. Two of these end
// the turn (a card was raised, or the task went back to the queue).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "turn/enforcement.h"
#include "executor/handback.h"
#include "executor/loop_services.h"
#include "executor/outcome.h"
#include "executor/progress_sink.h"
#include "executor/turn.h"
#include "gateway/tasks.h"
#include "turn/turn_services.h"
#include "vocab/perm.h"
#include "vocab/task_parts.h"

namespace turn {

struct OutcomeActsInput {
  std::string kind;     // the Runtime kind of the run
  std::string version;  // its version, as the turn detected it
  vocab::GrantedTiers granted;          // the turn's effective tiers
  std::vector<std::string> task_only;   // tiers granted for this task alone
  std::vector<std::string> channel_tiers;  // "write" / "exec" with Tool Server lines in this run
  std::vector<std::string> plan_files;     // plan files the Runtime wrote (the outcome's input)
  std::optional<GateTally> tally;          // the command gate's, when a gate ran
  const EnforcementVerdict* enforcement = nullptr;
  std::optional<gateway::UsageWire> usage;  // the run's usage, for a release
  const executor::Scan* start = nullptr;    // the workspace as the run began (artifact rules), may be null
};

// The run's status ("done" or "failed") and failure text, changed in place.
struct TurnStatus {
  std::string status;
  std::string failure;
};

enum class OutcomeActs { kGoOn, kTurnEnded };

// Steps 2 to 8 of acting on the verdict, on the turn's thread.
OutcomeActs ActOnOutcome(executor::TurnEnv& env, RunToolChannel& channel, executor::ProgressSink& sink,
                         const executor::RuntimeOutcome& outcome, const OutcomeActsInput& in, TurnStatus& st);

// The evidence stored with a tool channel a real task proved.
std::string ToolChannelUsedEvidence(const std::vector<std::string>& tiers);
// The release reason of a Runtime that dropped the controlled tools.
std::string ToolChannelSwitchReason(const std::string& kind, const std::string& why);
// The write need of a run that only wrote a plan (`plan_file` its first
// plan file; `task_only` labels of tiers granted for this task alone).
vocab::CapabilityNeed PlanWriteNeed(const std::string& plan_file, const std::vector<std::string>& task_only);

// The terminal line and the progress items of the command gate's tally;
// empty when nothing was refused and nothing waited for an approval.
struct GateAccount {
  std::string line;
  struct Item {
    std::string action, detail;
  };
  std::vector<Item> items;
};
GateAccount GateAccountOf(const GateTally& t);

}  // namespace turn
