#include "platform/file_clock.h"

#include "platform/windows/wide.h"

namespace platform {

std::int64_t FileClockNanos() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  const std::int64_t ticks = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (ticks - 116444736000000000LL) * 100;  // 100 ns ticks from 1601 to ns from 1970
}

}  // namespace platform
