// The turn loop's state across the turns of one task, and what one turn
// hands back to the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vocab/change_set.h"
#include "vocab/loop_state.h"
#include "vocab/plan_marker.h"

namespace executor {

class PreRunLook;

// The record of the last turn, read by the next turn's prompt.
struct LastTurn {
  std::string verdict;
  std::string summary;
  std::string error;
  std::string reason;  // the next-step reason
  std::string session_id;
  int turns = 0;  // Turns of the ledger after that turn
};

// A command whose approval restarted the Runtime inside a wider boundary,
// with the tier it asked for.
struct ApprovedCommand {
  std::string command, tier;
};

struct LoopContext {
  vocab::LoopState state;  // a copy of the task's ledger, or a new one
  // When the task's first turn of this loop began (the zero time until then).
  std::chrono::steady_clock::time_point started;
  vocab::LoopBudget budget = vocab::DefaultLoopBudget();
  LastTurn last;
  int64_t progress_seq = 0;
  bool compact_next_turn = false;
  std::set<std::string> seen_children;
  std::string children_brief;
  std::string switch_class;
  int switch_streak = 0;
  bool verify_step_turn = false;
  // The files the task's earlier turns changed: its result lists them too.
  std::vector<vocab::FileChange> earlier_changes;
  int requirement_segment = 0;  // follow-ups of the task when the loop started
  // The commands approved during the task's turns so far: a later turn
  // keeps their exits too, and one that still fails is not done.
  std::vector<ApprovedCommand> approved_commands;
  // The workspace look started when the task was claimed, for the first turn.
  std::shared_ptr<PreRunLook> early_look;
  // The task's environment pre-check, still running beside the first
  // turn's opening: called, waits until it is over. Empty when nothing runs
  // beside.
  std::function<void()> env_pending;

  // The number of consecutive turns with this switch class (1 on a new
  // class); an empty class resets the streak and answers 0.
  int NoteSwitchSignal(const std::string& klass);
};

// Next-step codes.
enum NextStep : int {
  kContinue = 0,
  kRetryAfterFailure = 1,
  kWaitForPerson = 2,
  kDelivered = 3,
  kStop = 4,
  kCheckPlanStep = 5,
};

// What one turn returns to the loop. When `another` is false every other
// field is left empty.
struct TurnResult {
  bool another = false;
  int code = 0;
  std::string verdict;
  std::string summary;
  std::string error;
  std::string reason;
  int files_changed = 0;
  int evidence_actions = 0;
  int verifications_passed = 0;
  int verifications_failed = 0;
  int64_t progress_seq = 0;
  std::string session_id;
  int64_t input_tokens = 0;
  int64_t cache_read_tokens = 0;
  bool usage_observable = false;
  std::optional<vocab::TaskPlan> plan;
};

}  // namespace executor
