// Writing back to the disks what the system still holds in memory, for
// measurements that must not charge earlier writes to whatever is timed
// next.
#pragma once

#include "base/error.h"

namespace platform {

// Asks the system to write every file system's pending changes to its disk
// and waits for it (POSIX: sync). Windows: the buffers of every fixed
// volume are flushed, which needs an elevated process (else kind
// "permission"; kind "unsupported" where the volume's driver cannot).
base::Error WriteBackAll();

}  // namespace platform
