/*
 * Takes the offset, daylight saving included, from the tm_gmtoff that localtime_r fills for that
 * instant.
 */
#include "platform/core/utc_offset.h"

#include <time.h>

namespace platform {

std::int32_t UtcOffsetAt(std::int64_t unix_sec) {
  time_t tt = static_cast<time_t>(unix_sec);
  struct tm tm_local;
  if (::localtime_r(&tt, &tm_local) == nullptr) return 0;
  return static_cast<std::int32_t>(tm_local.tm_gmtoff);
}

}  // namespace platform
