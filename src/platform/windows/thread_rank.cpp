#include "platform/thread_rank.h"

#include <windows.h>

namespace platform {

// Windows threads do not inherit their creator's priority, and the
// process's real-time class is not what `chrt` sets: nothing to lower.
bool ThisThreadRealTime() { return false; }

std::optional<int> ThisThreadRealTimeRank() { return std::nullopt; }

bool SetThisThreadRealTimeRank(int) { return false; }

bool LowerThisThreadRealTimeRank() { return false; }

void LowerThisThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

}  // namespace platform
