// The probe runs remembered per program path, arguments and child
// environment, while the program file keeps its size and modification time.
// The version runs of ProbeRuntime are kept for at most an hour.
#pragma once

#include "base/file_memo.h"
#include "runtimes/child_env.h"

namespace runtimes {

base::FileMemo<ProbeRun>& VersionRunMemo();
// A version run that ran out of its time (a slow start on a busy machine),
// kept for two minutes: the callers of one start share the wait instead of
// each waiting again for the same answer.
base::FileMemo<ProbeRun>& SlowVersionRunMemo();
// The login status command's runs (see login_state.h), kept for twenty
// seconds: long enough for the callers of one start, short enough that a
// login made meanwhile is seen at the next look.
base::FileMemo<ProbeRun>& StatusRunMemo();

}  // namespace runtimes
