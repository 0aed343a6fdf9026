// The version runs ProbeRuntime remembers: per program path, version
// arguments and child environment, while the program file keeps its size
// and modification time, for at most an hour.
#pragma once

#include "base/file_memo.h"
#include "runtimes/child_env.h"

namespace runtimes {

base::FileMemo<ProbeRun>& VersionRunMemo();

}  // namespace runtimes
