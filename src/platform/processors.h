// How many processors this process may run on.
#pragma once

namespace platform {

// The processors this process may be scheduled on (its affinity), at least
// 1; where the system does not say, the machine's logical processors.
int UsableProcessors();

}  // namespace platform
