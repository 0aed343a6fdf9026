// Wall-clock instants with a fixed UTC offset, formatted and parsed as
// RFC 3339 exactly as our stored files and the gateway write them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z and the nanoseconds within it.
  int64_t unix_sec = 0;
  int32_t nsec = 0;
  // Offset of the local form from UTC, in seconds (0 for UTC: printed "Z").
  int32_t offset_sec = 0;
  // The zero time (0001-01-01T00:00:00Z): true when this value was never set.
  // unix_sec and nsec are ignored while it is set. Add, Sub and Before treat
  // it as that instant, and any value that lands on it becomes zero again.
  bool zero = true;

  static Time Now();           // local offset of the host
  static Time NowUTC();
  static Time FromUnix(int64_t sec, int32_t nsec, int32_t offset_sec = 0);
  // From nanoseconds since 1970-01-01 UTC (a file time, for instance), in UTC.
  static Time FromUnixNano(int64_t ns);
  bool IsZero() const { return zero; }
  int64_t UnixNano() const { return unix_sec * 1000000000LL + nsec; }
  Time UTC() const;
  // The same instant with the host's offset at that instant.
  Time Local() const;
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;
  // Same instant (offsets aside); every zero time equals every other.
  bool operator==(const Time& o) const {
    return zero ? o.zero : (!o.zero && unix_sec == o.unix_sec && nsec == o.nsec);
  }
  bool Before(const Time& o) const;
};

// "2006-01-02T15:04:05Z07:00" (no fraction).
std::string FormatRFC3339(const Time& t);
// "2006-01-02T15:04:05.999999999Z07:00" (fraction with trailing zeros trimmed,
// no dot when zero). The zero time prints "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(const Time& t);
// Accepts both forms, "Z" or "+hh:mm"/"-hh:mm"; years 0000 to 9999; digits
// of the fraction past the nanosecond are dropped.
Result<Time> ParseRFC3339(std::string_view s);

// Formats in the value's own offset by a layout of reference tokens:
// 2006 (year), 01 (month), Jan (month name), 02 (day), 15 (hour),
// 04 (minute), 05 (second); other text is copied.
// FormatLayout(Time::Now(), "2006-01-02 15:04:05") gives a log-line stamp.
std::string FormatLayout(const Time& t, std::string_view layout);

}  // namespace base
