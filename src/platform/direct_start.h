// A child started directly by this process, with nothing bound around it:
// no keeper (compare StartProcess in process.h), so the start costs what
// the system's own start costs and the child is a plain child of this
// process. For programs that measure starts and for test harnesses that
// start the program under test and signal it; whatever the child leaves
// running is not stopped with it.
#pragma once

#include <memory>

#include "base/error.h"
#include "platform/process.h"
#include "platform/resource_usage.h"

namespace platform {

// Starts spec.program as StartProcess would (the same lookup, environment,
// folder and streams; a child's SIGPIPE is back at its default), but as a
// direct child. Not taken: child steps, detached and owned_folder (kind
// "invalid"); start_timeout is not applied.
//
// The Process: KillTree(grace) asks the child alone to end (SIGTERM) and
// ends it (SIGKILL) after `grace`; destroying a Process not waited for ends
// the child and reaps it. POSIX: posix_spawn; the child stays in this
// process's group and session. Windows: the start is StartProcess's (a
// kill-on-close Job Object costs little there), so the tree is bound.
class DirectProcess : public Process {
 public:
  // Once Wait or WaitFor saw the end: what the child itself used (not what
  // it left running). None before, and where the system keeps no such
  // record (Windows).
  virtual std::optional<ChildrenUsage> Usage() const = 0;
};

struct DirectOptions {
  // The child leads a process group of its own (its pid is the group's id),
  // so that SignalProcessGroup reaches it and what it starts. Windows:
  // ignored.
  bool own_group = false;
};
base::Result<std::unique_ptr<DirectProcess>> StartDirect(const ProcessSpec& spec, DirectOptions options = {});

}  // namespace platform
