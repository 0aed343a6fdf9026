// Running a function in a copy of this process, for measurements that need
// a process of their own with this one's memory as it is (what a piece of
// work adds to a process's peak size, what making the copy costs). Systems
// that cannot copy a process (Windows) answer kind "unsupported".
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/process.h"
#include "platform/resource_usage.h"

namespace platform {

struct CopyRun {
  // The copy's end: exit code 0 when the function returned true, 1 when
  // it returned false.
  ExitStatus status;
  // What the function put in its `report`, as it was when it returned.
  std::string report;
  // Around the system's call that made the copy, in this process; the
  // copy's own clock readings compare with them (the same steady clock).
  std::chrono::steady_clock::time_point asked, returned;
  // What the copy alone used.
  ChildrenUsage usage;
};

// Makes a copy of this process (POSIX: fork, with every signal blocked
// across the call, as a start's fork is), runs `fn` in it and waits for it
// to end. The copy runs only this thread: `fn` must not wait for locks
// other threads may hold at the copy, and ends the copy when it returns
// (no destructors, no exit handlers run there).
base::Result<CopyRun> RunInProcessCopy(const std::function<bool(std::string& report)>& fn);

}  // namespace platform
