// The task and approval views of the console: the lists, one task's
// status, result, recovery signals and file changes, the phase the page
// shows for a task, acting on approvals, and creating a task and telling
// which one was created. Everything comes from `vantrel task` and
// `vantrel approval` through the bridge.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timefmt.h"
#include "desktop/bridge.h"
#include "desktop/routes.h"

namespace desktop {

// The task statuses the gateway knows, in order.
const std::vector<std::string>& TaskStatusCodes();
// Why the phase table does not cover the known statuses exactly; "" when it
// does. A status without a phase must stop the program at start rather
// than fall silently into none.
std::string TaskPhaseTableFault();

// "01-02 15:04" in the machine's time zone; "—" for the zero time.
std::string StampOrDash(const base::Time& t);

// What `task status <id> --json` says about recovery.
struct RecoveryView {
  std::string task_id, status, device, runtime, execution_id;
  long long recoveries = 0;
  std::string last_heartbeat, last_progress;  // short time form
  bool progress_known = false, never_ran = false, heartbeat_only = false;
  std::string failure_kind, failure_next_step;
  std::string raw;
  std::string parse_warning_code;
  base::Json ToJson() const;
};

// What `task result <id> --json` says.
struct ResultView {
  std::string status, machine, completed_at, summary, error_text;
  std::string files_touched;            // changed / unchanged / unreported
  std::string files_touched_note_code;  // the same word, or "unparsed"
  std::string artifact_gap_code;
  std::string raw;
  std::string parse_warning_code;
  base::Json ToJson() const;
};

// The views of a command's output; `raw` is always filled (and
// `artifact_gap_code` of a result), the rest only when the document reads.
Failure ParseTaskStatus(std::string_view output, RecoveryView* view);
Failure ParseTaskResult(std::string_view output, ResultView* view);

// The phase of a status: QUEUED, WORKING, BLOCKED_HUMAN, DONE, FAILED, or
// RECOVERING for a working task with recoveries or only heartbeats; ""
// for a status the table does not know.
std::string TaskPhaseOf(std::string_view status, const RecoveryView& recovery);

// The task a `task run` created: the one new id, or among several the one
// the output names; outcome "created", "not_found" or "ambiguous".
struct CreatedTask {
  std::string id;
  std::string outcome;
};
CreatedTask PickCreatedTask(const std::vector<std::string>& before, const std::vector<std::string>& after,
                            std::string_view output);

// /api/tasks, /api/task, /api/approvals, /api/approval/act,
// /api/task/result, /api/task/recovery, /api/task/create, /api/task/run.
void AddTaskRoutes(RouteTable& routes, const Bridge& bridge);

}  // namespace desktop
