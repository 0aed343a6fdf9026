// The host's offset from UTC by its time-zone rules.
#pragma once

#include <cstdint>

namespace platform {

// The offset of the host's local time from UTC at the instant `unix_sec`
// (seconds since 1970-01-01 UTC), in seconds east of UTC (+8 h: 28800);
// 0 when the system cannot say for that instant.
std::int32_t UtcOffsetAt(std::int64_t unix_sec);

}  // namespace platform
