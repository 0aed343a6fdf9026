// The offset from the system's time-zone rules: the instant in local time
// less the instant in UTC. The current zone's daylight-saving rule holds for
// every year (SystemTimeToTzSpecificLocalTime with no zone given).
#include "platform/core/utc_offset.h"

#include <windows.h>

namespace platform {
namespace {

// FILETIME counts 100 ns from 1601-01-01; Unix time from 1970-01-01.
constexpr std::int64_t kEpochDeltaSec = 11644473600LL;
constexpr std::int64_t kTicksPerSec = 10000000LL;

}  // namespace

std::int32_t UtcOffsetAt(std::int64_t unix_sec) {
  if (unix_sec < -kEpochDeltaSec || unix_sec > 253402300799LL) return 0;  // outside 1601..9999
  const std::uint64_t ticks = static_cast<std::uint64_t>((unix_sec + kEpochDeltaSec) * kTicksPerSec);
  FILETIME utc_ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  if (!FileTimeToSystemTime(&utc_ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return 0;
  FILETIME local_ft{};
  if (!SystemTimeToFileTime(&local, &local_ft)) return 0;
  const std::int64_t local_ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(local_ft.dwHighDateTime) << 32) | local_ft.dwLowDateTime);
  return static_cast<std::int32_t>((local_ticks - static_cast<std::int64_t>(ticks)) / kTicksPerSec);
}

}  // namespace platform
