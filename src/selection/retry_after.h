// When a used-up quota or a rate limit lifts, read from the words of a
// Runtime or its model provider: a date-time, a month and day, a
// Retry-After value, a duration in words or short units, a clock time, or
// "tomorrow". The first form understood wins.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace selection {

// The instant named by the first readable retry time of `text`; `ref` is
// the moment of the signal, whose offset is the zone of texts that carry
// none (UTC for the zero time). None when nothing is understood.
std::optional<base::Time> ParseRetryAfter(std::string_view text, const base::Time& ref);

// Helpers, exposed for their own tests.
// "+09:00", "-0530", "+0900": seconds east of UTC; none when unreadable or
// beyond 14 hours / 59 minutes.
std::optional<int> RetryZoneOffset(std::string_view zone);
// "am"/"pm" hours 1-12, or a plain 0-23 hour; none otherwise.
std::optional<int> RetryApplyMeridiem(int hour, std::string_view meridiem);
// "an hour", "3 minutes"...: none for an unknown unit or a zero amount;
// amounts beyond the longest duration are held at it.
std::optional<std::chrono::nanoseconds> RetryDurationWords(std::string_view amount, std::string_view unit);
// "1.5" "h": none for a zero amount or an unknown unit; held at the longest
// duration.
std::optional<std::chrono::nanoseconds> RetryDurationAbbrev(std::string_view number, std::string_view unit);

}  // namespace selection
