// A task's conclusion reaching the gateway: the bounded retry of the result
// post, and the checkpoint that keeps a conclusion the gateway never got, so
// that the task's next run reads it instead of doing the work again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "executor/memory_records.h"
#include "executor/printer.h"
#include "gateway/client.h"
#include "gateway/tasks.h"

namespace executor {

class WorkspaceMemory;

struct Conclusion {
  std::string status;  // "done", "failed", "runtime_unavailable"
  std::string summary;
  std::string error;
  std::string verdict;
  std::string ran_runtime;
  std::optional<bool> files_touched;
  std::vector<std::string> artifacts;  // kept in the checkpoint only
};

// Posts a task's result up to three times (pauses of 1, 2 and 3 s after
// each failed try, none after a refusal with HTTP 409), ignoring the
// executor's stop. The last error, none once the result arrived. A done
// task's result that arrived clears the task's checkpoint of a hand-back
// ("recovering"): it no longer says where the task stands.
base::Error PostResult(gateway::Client& c, const std::string& task_id, const std::string& status,
                       const std::string& summary, const gateway::ResultReport& report);

// Posts the result (PostResult); when it did not arrive, keeps the
// conclusion in the workspace checkpoint.
void ReportWith(WorkspaceMemory& memory, gateway::Client& c, Printer& out, const std::string& task_id, const Conclusion& k);

// Prints why the conclusion did not arrive and writes it into the
// workspace's checkpoint of the task, with the result post itself (`report`
// beside the conclusion's status and summary) unless the gateway refused it
// for good: the running executor, or the next one to start here, sends it
// again (KeptResults).
void KeepUndeliveredConclusion(WorkspaceMemory& memory, gateway::Client& c, Printer& out, const std::string& task_id,
                               const base::Error& last_error, const Conclusion& k,
                               const gateway::ResultReport& report);

// One sentence about the task's present status at the gateway.
std::string DescribeCommandState(gateway::Client& c, const std::string& task_id);

// `result_body`: the result post to keep for sending again; empty: none.
MemoryCheckpoint UndeliveredCheckpoint(const std::string& task_id, const Conclusion& k,
                                       const std::string& result_body = "");

// An HTTP error of the gateway with status 409.
bool ReportRejected(const base::Error& err);

// The gateway refused a result for good: sending it again gets the same
// answer (400, 404, 409, 410, 422).
bool ResultRefusedForGood(const base::Error& err);

}  // namespace executor
