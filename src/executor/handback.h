// Handing a claimed task back to the queue: the fixed reason texts, the
// hand-over probe (who would take the task next), and the hand-back of a
// turn with the workspace checkpoint, the files changed since the turn
// began and the hand-over note.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "executor/printer.h"
#include "executor/stamps.h"
#include "executor/turn.h"
#include "gateway/client.h"
#include "gateway/tasks.h"
#include "vocab/change_set.h"
#include "vocab/task.h"

namespace executor {

class Scheduler;

// The reason for the model when the executor's own stop interrupted a task.
std::string ExecutorShutdownModelText();

// Who would take the task over: the first backup of the scheduler's
// ranking (else the kind installed but not logged in) and the ranked pool
// (else the candidate kinds). Without a scheduler nobody is asked. Asks
// under a context that ignores the executor's stop.
gateway::HandoffProbe HandoffProbeOf(Scheduler* scheduler, gateway::Client& c, const vocab::CommandPayload& task);

// What a turn hands back with its task.
struct HandBackOf {
  std::string release_kind;  // "task_failure", "runtime_switch", "user_action"
  std::string reason;
  // For the next model; a hand-back with one also tells who would take the
  // task over.
  std::string model_reason;
  std::string ran;  // the Runtime kind that ran; empty when none did
  std::optional<gateway::UsageWire> usage;
  // The workspace checkpoint's reason. When set, the checkpoint is written
  // first with the files the task changed so far (in this turn and its
  // earlier ones), and the release carries them; empty: neither.
  std::string checkpoint;
};

// The files the task changed so far, as the JSON of a change set: those
// changed in this turn (`turn`, a change set's JSON, none when it changed
// nothing) and those its earlier turns changed. None when neither holds a
// file.
std::optional<std::string> TaskChangesSoFar(const std::optional<std::string>& turn,
                                            const std::vector<vocab::FileChange>& earlier);

// Releases the task under a context that ignores the executor's stop.
// `start` is the workspace as the turn began (artifact rules), null when
// the turn has none. Returns the release's error.
base::Error HandBack(TurnEnv& env, const Scan* start, const HandBackOf& h);

// The executor stops during a turn of the Runtime `kind`: the task goes
// back to the queue ("task_failure", "executor_shutdown") with what changed
// since `start`.
// Prints the outcome; returns the release's error.
base::Error HandBackOnShutdown(TurnEnv& env, const std::string& kind, const Scan* start,
                               const std::optional<gateway::UsageWire>& usage);

}  // namespace executor
