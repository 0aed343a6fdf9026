// Keeping other processes of the same user out of this one: its memory and
// environment hold the agent's token, and the Runtimes it starts run as the
// same user.
#pragma once

#include "base/error.h"

namespace platform {

// Linux: the process is made non-dumpable (PR_SET_DUMPABLE 0): no core
// dump, /proc/<pid>/environ, mem, maps and fd belong to root, and ptrace by
// processes of the same user is refused. Programs it starts are dumpable
// again after exec. Elsewhere: an error saying it is not available on this
// system.
base::Error MakeUndumpable();

}  // namespace platform
