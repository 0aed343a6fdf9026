// Keeping other processes of the same user out of this one: its memory and
// environment hold the agent's token, and the Runtimes it starts run as the
// same user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// Linux: the process is made non-dumpable (PR_SET_DUMPABLE 0): no core
// dump, /proc/<pid>/environ, mem, maps and fd belong to root, and ptrace by
// processes of the same user is refused. Programs it starts are dumpable
// again after exec. Elsewhere: an error saying it is not available on this
// system.
base::Error MakeUndumpable();

// Takes a secret out of the environment: the value of every entry named
// `name` is overwritten where the system shows this process's environment
// to others (/proc/<pid>/environ reads the block the process started with)
// and the variable is removed. Returns the value it had (nullopt when it
// was not set). It changes the environment: call it before any thread
// starts.
std::optional<std::string> TakeEnvSecret(const char* name);

// Overwrites with '*', in the program's own argument memory (what
// /proc/<pid>/cmdline and ps show), the value of `flag` (a name without
// dashes) wherever it stands as "-flag V", "--flag V", "-flag=V" or
// "--flag=V". The caller copies the arguments it needs first. Where the
// system keeps the command line out of the program's reach: an error
// saying it is not available on this system.
base::Error MaskFlagValue(int argc, char** argv, std::string_view flag);

}  // namespace platform
