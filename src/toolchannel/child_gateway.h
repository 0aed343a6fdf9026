// The gateway calls of child tasks and workflow plans: create a child with
// its parent link and permission ceiling, create a whole plan at once, and
// cancel what was created when the gateway did not keep the link or the
// ceiling. A task the gateway made without a ceiling would run with the
// device's grants, so every answer is checked against what was sent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "gateway/client.h"
#include "platform/cancel.h"

namespace toolchannel {

// The child's id. On an echo mismatch the child is cancelled and an error
// returned.
base::Result<std::string> EnqueueChildTask(gateway::Client& c, const platform::CancelToken& ctx,
                                           const std::string& text, const std::string& parent,
                                           const std::vector<std::string>& ceiling);
// Best effort; a failure is said on the client's output.
void CancelOrphanChild(gateway::Client& c, const platform::CancelToken& ctx, const std::string& id);

struct WorkflowPlanAssignment {
  std::string id;  // left out when empty
  std::string role;
  std::string text;
  std::vector<std::string> after;         // left out when empty
  std::vector<std::string> perm_ceiling;  // left out when empty
};
struct WorkflowPlanRequest {
  std::string goal;
  std::vector<WorkflowPlanAssignment> assignments;
  std::optional<WorkflowPlanAssignment> synthesis;
  bool allow_unassigned = true;
  std::string parent_task;
};
base::Json ToJson(const WorkflowPlanRequest& r);

struct WorkflowPlanCommand {
  std::string id;
  std::string assignment_id;
  std::string employee_role;
  bool assigned = false;
  std::vector<std::string> depends_on;
  std::string parent_task;
  std::optional<std::vector<std::string>> perm_ceiling;
};
struct WorkflowPlanResult {
  std::string synthesis_id;
  std::vector<WorkflowPlanCommand> commands;
};
base::Error FromJson(const base::Json& j, WorkflowPlanResult* out);

// Creates the plan's tasks in one request. Refused before posting when two
// assignments share an id; after it, unless every assignment came back
// exactly once with the parent link and its own ceiling (then everything
// created is cancelled).
base::Result<WorkflowPlanResult> MaterializeWorkflow(gateway::Client& c, const platform::CancelToken& ctx,
                                                     const WorkflowPlanRequest& req);

}  // namespace toolchannel
