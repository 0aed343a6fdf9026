// Handing the rest of the process's life to another program, for wrappers
// that judge a command and then run it as if they had never been there.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// POSIX: replaces the running program by `path` with `argv` (argv[0]
// included), keeping the environment, the standard streams, the process id
// and the signal dispositions and mask the caller inherited (a command run
// under nohup stays immune to hang-ups). Callers must not have changed them.
// Windows, where a process cannot be replaced: starts `path`
// with the same standard handles and environment, ignores the console
// interrupt (the child receives it), waits, and ends the process with the
// child's exit code. Returns only when the program could not be started.
base::Error ExecReplace(const std::string& path, const std::vector<std::string>& argv);

}  // namespace platform
