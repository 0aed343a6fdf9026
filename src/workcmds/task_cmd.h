// `task`: the workspace's task queue on the gateway: the table and its
// document, sending a task, following one live, its status, result and file
// changes, and the interventions on a task already sent.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "workcmds/common.h"
#include "workforce/helpers.h"

namespace workcmds {

// The words after `task`.
base::Error RunTask(const Cmd& c, const front::Words& words);

std::string TaskUsage();

// The tasks newest first by issue time (stable; a task without one last).
void SortNewestFirst(std::vector<workforce::WfCommand>& tasks);
// Writes the document of `task list --json` for tasks already sorted, and a
// line end, straight from the records in the form of the indented JSON
// writer. False when the stream failed.
bool WriteTaskListDocument(std::ostream& out, const std::vector<workforce::WfCommand>& tasks);
// The task table (header and one row a task) through the display-width table
// writer.
base::Error WriteTaskTable(std::ostream& out, const std::vector<workforce::WfCommand>& tasks);

// One item of a task's progress as the gateway lists it.
struct ProgressItem {
  int64_t seq = 0;
  std::string kind;
  std::string action;
  std::string detail;
  base::Time at;
};
base::Error DecodeProgress(const base::Json& answer, std::vector<ProgressItem>* out);

}  // namespace workcmds
