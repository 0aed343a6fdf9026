// The gateway's record of one task as the agent reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fast.h"
#include "base/timefmt.h"
#include "vocab/ceiling.h"
#include "vocab/loop_state.h"
#include "vocab/runtime_exclusion.h"
#include "vocab/task_parts.h"
#include "vocab/turn_marker.h"

namespace vocab {

struct CommandPayload {
  std::string id;
  std::string workspace_id;
  std::string text;
  std::string issued_by;
  base::Time issued_at;
  std::string status;
  std::string claimed_by;
  std::optional<base::Time> claimed_at;
  std::string summary;
  std::string error;
  std::string error_for_model;
  std::vector<BlockedAction> blocked_actions;
  std::string waiting_on;
  std::string failure_kind;
  std::string failure_next_step;
  std::string last_failure;
  std::string last_failure_for_model;
  std::string execution_id;
  int recoveries = 0;
  int runtime_switches = 0;
  int infra_retries = 0;
  int attempts = 0;
  std::optional<base::Time> completed_at;
  std::optional<base::Time> queued_at;
  std::string employee_id;
  std::string acceptance_test_id;
  std::vector<std::string> depends_on;
  std::string parent_task;
  // Absent, present and empty ("nothing allowed"), or present with tiers.
  std::optional<std::vector<std::string>> perm_ceiling;
  std::optional<bool> files_touched;
  TurnIntent turn_intent;
  bool delivered_earlier_turn = false;
  std::optional<LoopState> loop;
  std::string ran_runtime;
  std::vector<AttemptUsage> attempt_usage;
  std::string verdict;
  std::vector<std::string> tried_runtimes;
  std::vector<RuntimeExclusion> runtime_exclusions;
  std::optional<base::Time> archived_at;
  std::optional<base::Time> deleted_at;
  std::string control;
  std::optional<base::Time> paused_at;
  std::vector<std::string> follow_ups;
  std::optional<base::Time> cancelled_at;
  std::optional<base::Time> accepted_at;
  std::vector<NextAction> next_actions;
  std::optional<ResultSummary> result_summary;
  std::string continuation_state;
  std::vector<NextAction> choices;

  // {"ID":...,"Status":...,"Text":...} on one line, for messages.
  std::string String() const;
  // pending, claimed, blocked, runtime_unavailable or waiting_approval.
  bool Open() const;
  // The text without child-task marker lines.
  std::string GoalText() const;
  bool Deleted() const { return deleted_at.has_value(); }
  // The parent_task field, else the parent named by a marker line.
  std::string ParentTaskID() const;
  // The permission ceiling: the perm_ceiling field when the gateway sent one
  // (an empty list is an empty ceiling, never "no ceiling"), else the ceiling
  // of the text's marker line, else absent.
  Ceiling PermCeiling() const;
  bool RuntimeStillExcluded(std::string_view kind, const base::Time& now) const;
};

base::Json ToJson(const CommandPayload& t);
// Decodes a task record; on error the record is left as it was. When the
// record has no attempts but recoveries, attempts takes the recoveries.
base::Error FromJson(base::JsonView j, CommandPayload* out);
base::Result<CommandPayload> DecodeTask(std::string_view json_text);

// A list of task records (the "commands" of a list answer). Records that fail
// to decode are left out; the first such error is returned beside the rest.
struct TaskList {
  std::vector<CommandPayload> tasks;
  base::Error error;
};
TaskList DecodeTaskList(base::JsonView array);
// The "commands" list of a task-list answer body.
TaskList DecodeTaskListAnswer(std::string_view body);

}  // namespace vocab
