// Durations as signed nanosecond counts, parsed and formatted like the
// duration type whose texts ("1m30s", "300ms") our files and flags use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// Parses "300ms", "1.5h", "2h45m", "-1s", "0" ... Units: ns, us, µs (U+00B5),
// μs (U+03BC), ms, s, m, h. Errors read `time: invalid duration "<s>"`,
// `time: unknown unit "<u>" in duration "<s>"`, `time: missing unit in duration "<s>"`.
Result<Duration> ParseDuration(std::string_view s);

// "5m0s", "26h3m9s", "1.5s", "0s", "100ms", "1µs", "-1s".
std::string FormatDuration(Duration d);

}  // namespace base
