// The clock the system stamps file changes with.
#pragma once

#include <cstdint>

namespace platform {

// Now on that clock, in nanoseconds since 1970-01-01 UTC, read cheaply: a
// change made after this reading is never stamped earlier (Linux: the
// coarse real-time clock; Windows: the system time, which file times come
// from).
std::int64_t FileClockNanos();

}  // namespace platform
