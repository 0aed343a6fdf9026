// A run in which the Runtime refused commands, as the turn hands it to the
// permission layer's refusal handling, and what that handling made of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "executor/memory.h"
#include "executor/outcome.h"
#include "executor/progress_sink.h"
#include "gateway/tasks.h"
#include "vocab/task.h"

namespace executor {

struct DenialRun {
  std::string kind;  // the run's Runtime
  vocab::CommandPayload task;
  gateway::DevicePerms perms;          // the task's grant record
  ProgressSink* sink = nullptr;        // the run's progress sink, may be null
  std::string state;                   // "done" when the run finished
  bool changed = false;                // the run changed the workspace
  std::vector<RuntimeDenial> denials;  // at least one
  // The workspace's changes since the run began (JSON of a change set) for
  // the hand-over's checkpoint; none when no changes were recorded.
  std::optional<std::string> interrupted_changes;
  // Where the hand-over's checkpoint and the switch decision are kept
  // (never null).
  WorkspaceMemory* memory = nullptr;
};

// kHandled: a card was filed, the task reported or handed over; the turn
// ends without its own report. kAccepted: the finished run's conclusion
// stands and the turn reports it as usual.
enum class DenialOutcome { kHandled, kAccepted };

}  // namespace executor
