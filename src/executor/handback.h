// Handing a claimed task back to the queue because this executor is
// stopping: the fixed reason texts, and the hand-back of a running turn
// (checkpoint, release; a failed release is told so that
// the turn can conclude the task as failed instead).
#pragma once

#include <string>

#include "base/error.h"
#include "executor/printer.h"
#include "gateway/client.h"
#include "vocab/task.h"

namespace executor {

class WorkspaceMemory;

// The reason for the model when the executor's own stop interrupted a task.
std::string ExecutorShutdownModelText();

// Releases the task ("task_failure", "executor_shutdown") under a context
// that ignores the stop, after writing the workspace checkpoint with the
// interrupted changes (`changes_json`, may be empty). Prints the outcome;
// returns the release's error.
base::Error HandBackOnShutdown(WorkspaceMemory& memory, gateway::Client& c, Printer& out, const vocab::CommandPayload& task,
                               const std::string& kind, const std::string& changes_json);

}  // namespace executor
