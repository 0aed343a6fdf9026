// The interventions on a task already sent (cancel, pause, resume, retry,
// recover, followup, accept, choose, archive, unarchive, delete) and the
// clearing of every failed task: one request each; the gateway judges
// whether the step is allowed now.
#pragma once

#include <string>

#include "base/error.h"
#include "workcmds/common.h"

namespace workcmds {

struct TaskActionSpec {
  const char* Word;       // the word after `task`, also the request's last path segment
  bool TakesText;         // a free text follows the id
  const char* TextUsage;  // usage with the text
  const char* TextKey;    // the body key of the text
  bool NeedsYes;          // cannot be undone: refused without --yes
  const char* DoneFormat; // success line; "%s" is the task text
  const char* NoteLine;   // printed after the success line; empty for none
};

// The row of a word; null for a word that names no intervention.
const TaskActionSpec* TaskActionFor(std::string_view word);

// The words after the intervention word.
base::Error RunTaskAction(const Cmd& c, const front::Words& words, const TaskActionSpec& action);
// The words after `clear-failed`.
base::Error RunTaskClearFailed(const Cmd& c, const front::Words& words);

}  // namespace workcmds
