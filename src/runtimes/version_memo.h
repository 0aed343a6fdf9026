// The version runs ProbeRuntime remembers: per program path, version
// arguments and child environment, while the program file keeps its size
// and modification time, for at most an hour.
#pragma once

#include "base/file_memo.h"
#include "runtimes/child_env.h"

namespace runtimes {

base::FileMemo<ProbeRun>& VersionRunMemo();
// A version run that ran out of its time (a slow start on a busy machine),
// kept for two minutes: the callers of one start share the wait instead of
// each waiting again for the same answer.
base::FileMemo<ProbeRun>& SlowVersionRunMemo();

}  // namespace runtimes
