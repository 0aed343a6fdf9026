/*
 * Finds a retry time in free text by trying seven patterns in a fixed order. ParseRetryAfter hands
 * the text to one From... function per pattern; each takes the leftmost match, checks its ranges
 * and returns nothing when they fail, which lets the next form try. Absolute forms build their
 * instant with MakeTime from calendar fields and a zone offset, while relative ones add a duration
 * to the reference time. Forms without a year or a date read the missing fields from the
 * reference's local date through DateIn.
 */
#include "selection/retry_after.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "vocab/text_util.h"

namespace selection {
namespace {

using std::chrono::nanoseconds;
using Piece = re2::StringPiece;

constexpr int64_t kDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  // Division truncates toward zero; the 399 makes it round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The fraction gives the days before a month counted from March: April is 1, and (153 + 2) / 5 =
  // 31, the length of March.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years, and 719468 is the distance from
  // 0000-03-01 to 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t y, m, d;
};
// The inverse of DaysFromCivil, with the same March-based year and 400-year eras.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // Month indexes 0 to 9 are March to December; 10 and 11 become January and February, for which
  // the return line adds the year back.
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  return {y + (m <= 2), m, d};
}

// The date and time in a zone `off` seconds east of UTC; day, hour, minute
// and second roll over by calendar arithmetic.
base::Time MakeTime(int64_t y, int64_t mon, int64_t day, int64_t h, int64_t mi, int64_t s, int off) {
  // Days are counted from the first of the month, so a day past its end runs on: April 31 becomes
  // May 1. Callers rely on this when they pass the day plus one. The month itself must be 1 to 12.
  const int64_t days = DaysFromCivil(y, mon, 1) + (day - 1);
  return base::Time::FromUnix(days * kDay + h * 3600 + mi * 60 + s - off, 0, off);
}

// The calendar date of `t` in zone `off`.
Civil DateIn(const base::Time& t, int off) {
  // The zero time is read as 0001-01-01 instead of through unix_sec.
  const int64_t sec = t.IsZero() ? DaysFromCivil(1, 1, 1) * kDay : t.unix_sec;
  int64_t local = sec + off;
  int64_t days = local / kDay;
  // Truncation would put times before 1970 one day late: local second -1 divides to day 0 but
  // belongs to day -1.
  if (local % kDay < 0) --days;
  return CivilFromDays(days);
}

// RE2 gives a group that took no part in the match a null data pointer, unlike one that matched
// empty text.
bool Participated(const Piece& p) { return p.data() != nullptr; }
std::string Str(const Piece& p) { return std::string(p.data() ? p.data() : "", p.size()); }

// A decimal integer of at most 9 digits; none otherwise.
std::optional<int64_t> SmallInt(const Piece& p) {
  // Nine digits fit in an int, so callers may narrow the result.
  if (!Participated(p) || p.empty() || p.size() > 9) return std::nullopt;
  int64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The patterns are compiled once, on the first call. n runs from 1 to 7, in the order
// ParseRetryAfter tries them.
const RE2& Pattern(int n) {
  static const RE2 p1(R"((?i)(\d{4})-(\d{2})-(\d{2})[t ](\d{1,2}):(\d{2})(?::(\d{2}))?(?:\.\d+)?\s*(z|[+-]\d{2}:?\d{2})?)");
  static const RE2 p2(
      R"((?i)\b(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\.?\s+(\d{1,2})(?:st|nd|rd|th)?\s*,?\s*(\d{4})?\s*,?\s*(?:at\s+)?(?:(\d{1,2})(?::(\d{2}))?\s*(am|pm)?)?)");
  static const RE2 p3(R"re((?i)retry[-_ ]?after\s*[:=]\s*"?(\d+)\b)re");
  static const RE2 p4(
      R"((?i)\b(?:try|retry|reset|resets|wait|available|back)\b[^.\n]{0,24}?\b(?:in|after)\s+(?:about\s+|approximately\s+|~\s*)?(\d+|an|a|one|two|three)\s*(seconds?|secs?|minutes?|mins?|hours?|hrs?|days?)\b)");
  static const RE2 p5(R"((?i)\b(?:try again|retry|wait)\s+(?:in|after)\s+(\d+(?:\.\d+)?)\s*(ms|s|m|h)\b)");
  static const RE2 p6(
      R"((?i)\b(?:reset|resets|try again|retry|available|back)\b[^.\n]{0,20}?\bat\s+(\d{1,2})(?::(\d{2}))?\s*(am|pm)?\b)");
  static const RE2 p7(R"((?i)\b(?:try again|retry|reset|resets|back|available)\b[^.\n]{0,20}?\btomorrow\b)");
  static const RE2* all[] = {&p1, &p2, &p3, &p4, &p5, &p6, &p7};
  return *all[n - 1];
}

// The leftmost match of pattern n with its groups; false when none.
bool MatchGroups(int n, std::string_view text, Piece* groups, int ngroups) {
  // Group 0 is the whole match, so callers size their arrays one larger than the number of
  // captures.
  return Pattern(n).Match(Piece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, groups, ngroups);
}

int MonthNumber(const Piece& word) {
  static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string low = vocab::text::AsciiLower(Str(word).substr(0, 3));
  for (int i = 0; i < 12; ++i) {
    if (low == names[i]) return i + 1;
  }
  return 0;
}

base::Time AddClamped(const base::Time& ref, nanoseconds d) { return ref.Add(d); }

std::optional<nanoseconds> Times(double amount, int64_t unitNanos) {
  const double v = amount * static_cast<double>(unitNanos);
  // The limit converts to 2^63 as a double, so a value below it fits the cast. The negated test
  // sends NaN to the maximum too.
  if (!(v < static_cast<double>(std::numeric_limits<int64_t>::max()))) {
    return nanoseconds(std::numeric_limits<int64_t>::max());
  }
  return nanoseconds(static_cast<int64_t>(v));
}

std::optional<base::Time> FromISO(std::string_view text, int z) {
  Piece g[8];
  if (!MatchGroups(1, text, g, 8)) return std::nullopt;
  auto y = SmallInt(g[1]), mo = SmallInt(g[2]), d = SmallInt(g[3]), h = SmallInt(g[4]), mi = SmallInt(g[5]);
  if (!y || !mo || !d || !h || !mi) return std::nullopt;
  int64_t sec = 0;
  if (Participated(g[6])) sec = SmallInt(g[6]).value_or(0);
  // The day is checked only against 31 and the seconds not at all; MakeTime carries the excess, so
  // 2026-04-31T10:00:75Z becomes 2026-05-01T10:01:15Z.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59) return std::nullopt;
  int off = z;
  if (Participated(g[7]) && !g[7].empty()) {
    const std::string zone = Str(g[7]);
    if (zone == "z" || zone == "Z") {
      off = 0;
    } else {
      auto o = RetryZoneOffset(zone);
      // An offset that cannot be read rejects the form instead of falling back to the reference
      // zone, which would name a different instant.
      if (!o) return std::nullopt;
      off = *o;
    }
  }
  return MakeTime(*y, *mo, *d, *h, *mi, sec, off);
}

std::optional<base::Time> FromMonthDay(std::string_view text, const base::Time& ref, int z) {
  Piece g[7];
  if (!MatchGroups(2, text, g, 7)) return std::nullopt;
  const int month = MonthNumber(g[1]);
  auto day = SmallInt(g[2]);
  if (month == 0 || !day || *day < 1 || *day > 31) return std::nullopt;
  const bool hasYear = Participated(g[3]) && !g[3].empty();
  const bool hasHour = Participated(g[4]) && !g[4].empty();
  // A bare "Jan 5" is too vague; a year or an hour has to come with it.
  if (!hasYear && !hasHour) return std::nullopt;
  int64_t hour = 0, minute = 0;
  if (hasHour) {
    // 60 stands for an unreadable minute and fails the next check.
    if (Participated(g[5]) && !g[5].empty()) minute = SmallInt(g[5]).value_or(60);
    if (minute > 59) return std::nullopt;
    auto h = RetryApplyMeridiem(static_cast<int>(*SmallInt(g[4])), Str(g[6]));
    if (!h) return std::nullopt;
    hour = *h;
  }
  // A date with a year is taken as written, even when it lies before the reference.
  if (hasYear) return MakeTime(*SmallInt(g[3]), month, *day, hour, minute, 0, z);
  const int64_t year = DateIn(ref, z).y;
  base::Time t = MakeTime(year, month, *day, hour, minute, 0, z);
  // Without a year the date is the next one to come: seen on 2026-03-10, "Jan 5 at 9am" means
  // 2027. A time equal to the reference stays in this year.
  if (t.Before(ref)) t = MakeTime(year + 1, month, *day, hour, minute, 0, z);
  return t;
}

std::optional<base::Time> FromRetryAfterSeconds(std::string_view text, const base::Time& ref) {
  Piece g[2];
  if (!MatchGroups(3, text, g, 2)) return std::nullopt;
  auto n = SmallInt(g[1]);
  // Zero counts as no answer, so a later form can still supply one. The upper bound is one second
  // short of 90 days.
  if (!n || *n < 1 || *n > 7775999) return std::nullopt;
  return ref.Add(std::chrono::seconds(*n));
}

std::optional<base::Time> FromDurationWords(std::string_view text, const base::Time& ref) {
  Piece g[3];
  if (!MatchGroups(4, text, g, 3)) return std::nullopt;
  auto d = RetryDurationWords(Str(g[1]), Str(g[2]));
  if (!d) return std::nullopt;
  return AddClamped(ref, *d);
}

std::optional<base::Time> FromDurationAbbrev(std::string_view text, const base::Time& ref) {
  Piece g[3];
  if (!MatchGroups(5, text, g, 3)) return std::nullopt;
  auto d = RetryDurationAbbrev(Str(g[1]), Str(g[2]));
  if (!d) return std::nullopt;
  return AddClamped(ref, *d);
}

std::optional<base::Time> FromNextClock(std::string_view text, const base::Time& ref, int z) {
  Piece g[4];
  if (!MatchGroups(6, text, g, 4)) return std::nullopt;
  int64_t minute = 0;
  if (Participated(g[2]) && !g[2].empty()) minute = SmallInt(g[2]).value_or(60);
  if (minute > 59) return std::nullopt;
  auto h = RetryApplyMeridiem(static_cast<int>(SmallInt(g[1]).value_or(99)), Str(g[3]));
  if (!h) return std::nullopt;
  const Civil c = DateIn(ref, z);
  base::Time t = MakeTime(c.y, c.m, c.d, *h, minute, 0, z);
  // A clock time equal to the reference moves to the next day, so "at 14:00" read at 14:00 means
  // tomorrow.
  if (!ref.Before(t)) t = MakeTime(c.y, c.m, c.d + 1, *h, minute, 0, z);
  return t;
}

std::optional<base::Time> FromTomorrow(std::string_view text, const base::Time& ref, int z) {
  if (!MatchGroups(7, text, nullptr, 0)) return std::nullopt;
  const Civil c = DateIn(ref, z);
  // "Tomorrow" is the midnight that starts the next day in the reference zone.
  return MakeTime(c.y, c.m, c.d + 1, 0, 0, 0, z);
}

}  // namespace

std::optional<int> RetryZoneOffset(std::string_view zone) {
  const bool negative = !zone.empty() && zone.front() == '-';
  while (!zone.empty() && (zone.front() == '+' || zone.front() == '-')) zone.remove_prefix(1);
  std::string digits;
  for (char c : zone) {
    if (c != ':') digits.push_back(c);
  }
  // With signs and colons gone, exactly four digits must remain, which rejects "+9:00".
  if (digits.size() != 4) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const int hours = (digits[0] - '0') * 10 + (digits[1] - '0');
  const int minutes = (digits[2] - '0') * 10 + (digits[3] - '0');
  if (hours > 14 || minutes > 59) return std::nullopt;
  const int off = hours * 3600 + minutes * 60;
  return negative ? -off : off;
}

std::optional<int> RetryApplyMeridiem(int hour, std::string_view meridiem) {
  const std::string m = vocab::text::AsciiLower(vocab::text::TrimSpace(meridiem));
  if (m == "am" || m == "pm") {
    if (hour < 1 || hour > 12) return std::nullopt;
    if (m == "am") return hour == 12 ? 0 : hour;
    // Noon stays 12 while 1 to 11 move up by 12; midnight, "12 am", became 0 above.
    return hour == 12 ? 12 : hour + 12;
  }
  if (hour < 0 || hour > 23) return std::nullopt;
  return hour;
}

std::optional<nanoseconds> RetryDurationWords(std::string_view amount, std::string_view unit) {
  const std::string a = vocab::text::AsciiLower(amount);
  double n = 0;
  if (a == "a" || a == "an" || a == "one") {
    n = 1;
  } else if (a == "two") {
    n = 2;
  } else if (a == "three") {
    n = 3;
  } else {
    if (a.empty()) return std::nullopt;
    for (char c : a) {
      if (c < '0' || c > '9') return std::nullopt;
      // Summing in a double lets an endless digit run grow large, even to infinity, instead of
      // overflowing; Times then holds it at the maximum.
      n = n * 10 + (c - '0');
    }
    if (n <= 0) return std::nullopt;
  }
  const std::string u = vocab::text::AsciiLower(unit);
  int64_t per = 0;
  // Prefixes cover the singular, plural and short spellings the pattern allows.
  if (u.starts_with("sec")) {
    per = 1000000000LL;
  } else if (u.starts_with("min")) {
    per = 60LL * 1000000000LL;
  } else if (u.starts_with("hour") || u.starts_with("hr")) {
    per = 3600LL * 1000000000LL;
  } else if (u.starts_with("day")) {
    per = 86400LL * 1000000000LL;
  } else {
    return std::nullopt;
  }
  return Times(n, per);
}

std::optional<nanoseconds> RetryDurationAbbrev(std::string_view number, std::string_view unit) {
  // from_chars would also take a minus sign, exponents, "inf" and "nan"; this keeps them out.
  for (char c : number) {
    if ((c < '0' || c > '9') && c != '.') return std::nullopt;
  }
  double n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec == std::errc::result_out_of_range) {
    // Too large (held at the longest duration) or too small (nothing).
    const std::string_view whole = number.substr(0, number.find('.'));
    // On a range error from_chars leaves n untouched, so the whole part decides: a nonzero digit
    // there means too large, otherwise the number was too small and is rejected as zero.
    n = whole.find_first_not_of('0') != std::string_view::npos ? std::numeric_limits<double>::max() : 0;
  } else if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  if (!(n > 0)) return std::nullopt;
  const std::string u = vocab::text::AsciiLower(unit);
  int64_t per = 0;
  if (u == "h") {
    per = 3600LL * 1000000000LL;
  } else if (u == "m") {
    per = 60LL * 1000000000LL;
  } else if (u == "s") {
    per = 1000000000LL;
  } else if (u == "ms") {
    per = 1000000LL;
  } else {
    return std::nullopt;
  }
  return Times(n, per);
}

// Precedence goes by form, not by position in the text: "in 5 minutes, or at 2026-03-10T15:00:00Z"
// yields the date-time although the duration stands first.
std::optional<base::Time> ParseRetryAfter(std::string_view text, const base::Time& ref) {
  if (vocab::text::TrimSpace(text).empty()) return std::nullopt;
  const int z = ref.IsZero() ? 0 : ref.offset_sec;
  if (auto t = FromISO(text, z)) return t;
  if (auto t = FromMonthDay(text, ref, z)) return t;
  if (auto t = FromRetryAfterSeconds(text, ref)) return t;
  if (auto t = FromDurationWords(text, ref)) return t;
  if (auto t = FromDurationAbbrev(text, ref)) return t;
  if (auto t = FromNextClock(text, ref, z)) return t;
  if (auto t = FromTomorrow(text, ref, z)) return t;
  return std::nullopt;
}

}  // namespace selection
