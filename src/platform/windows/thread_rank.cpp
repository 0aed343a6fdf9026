#include "platform/thread_rank.h"

namespace platform {

// Windows threads do not inherit their creator's priority, and the
// process's real-time class is not what `chrt` sets: nothing to lower.
bool ThisThreadRealTime() { return false; }

bool LowerThisThreadRealTimeRank() { return false; }

}  // namespace platform
