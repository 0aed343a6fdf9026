/*
 * Checks Time through its public functions: formatting, parsing, arithmetic, the host's offset and
 * layouts. Most tables lean on one instant, 1797249600, which is 2026-12-14T12:00:00Z, so that
 * rows differ just in fraction or offset. The zero time gets its own checks throughout, since it
 * is a flag as well as an instant. One test changes the TZ variable of the whole process and puts
 * it back at its end.
 */
#include "base/timefmt.h"

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int32_t kPlus8 = 8 * 3600;

TEST(Time, FormatsBothForms) {
  struct Case {
    Time t;
    const char* rfc3339;
    const char* nano;
  };
  // The two texts of a row differ just where nsec is not zero. Second -1 with 999999999 ns is the
  // last nanosecond before 1970, and 2000-02-29 exists because 2000 divides by 400.
  const Case cases[] = {
      {Time{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1797249600, 0), "2026-12-14T12:00:00Z", "2026-12-14T12:00:00Z"},
      {Time::FromUnix(1797249600, 120000000), "2026-12-14T12:00:00Z", "2026-12-14T12:00:00.12Z"},
      {Time::FromUnix(1797249600, 1), "2026-12-14T12:00:00Z", "2026-12-14T12:00:00.000000001Z"},
      {Time::FromUnix(1797249600, 5, kPlus8), "2026-12-14T20:00:00+08:00",
       "2026-12-14T20:00:00.000000005+08:00"},
      {Time::FromUnix(1797249600, 0, -(5 * 3600 + 30 * 60)), "2026-12-14T06:30:00-05:30",
       "2026-12-14T06:30:00-05:30"},
      {Time::FromUnix(-1, 999999999), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {Time::FromUnix(951782400, 0), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {Time::FromUnix(253402300799, 0), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {Time::FromUnix(-62167219200, 0), "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      // The zero instant seen from +08:00 is still the zero time.
      {Time::FromUnix(-62135596800, 0, kPlus8), "0001-01-01T08:00:00+08:00", "0001-01-01T08:00:00+08:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc3339);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
  }
}

TEST(Time, ParsesWhatItFormats) {
  struct Case {
    const char* in;
    int64_t sec;
    int32_t nsec;
    int32_t offset;
  };
  // Rows with 20:00 at +08:00 and 07:00 at -05:00 must give the same seconds as 12:00Z, and +00:00
  // must give offset 0 just as Z does.
  const Case cases[] = {
      {"2026-12-14T12:00:00Z", 1797249600, 0, 0},
      {"2026-12-14T20:00:00.5+08:00", 1797249600, 500000000, kPlus8},
      {"2026-12-14T12:00:00.123456789123Z", 1797249600, 123456789, 0},  // extra digits dropped
      {"2026-12-14T07:00:00-05:00", 1797249600, 0, -5 * 3600},
      {"2026-12-14T12:00:00+00:00", 1797249600, 0, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().message();
    // Year 0000 is before the zero time and must not be taken for it.
    EXPECT_FALSE(t->IsZero()) << c.in;
    EXPECT_EQ(t->unix_sec, c.sec) << c.in;
    EXPECT_EQ(t->nsec, c.nsec) << c.in;
    EXPECT_EQ(t->offset_sec, c.offset) << c.in;
  }
  // These are already in the form the formatter prints, so they must come back byte for byte;
  // +00:00 would not, as it prints as Z. The last one falls in year 10000 in UTC, but the year
  // limit applies to the local text.
  for (const char* s : {"2026-12-14T20:00:00.000000005+08:00", "1969-12-31T23:59:59.999999999Z",
                        "0001-01-01T00:00:00Z", "9999-12-31T23:59:59-23:59"}) {
    auto t = ParseRFC3339(s);
    ASSERT_TRUE(t.ok()) << s;
    EXPECT_EQ(FormatRFC3339Nano(*t), s);
  }
  auto z = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(z.ok());
  EXPECT_TRUE(z->IsZero());
  EXPECT_EQ(*z, Time{});
}

TEST(Time, RejectsMalformedTexts) {
  // Among these, the text without a zone has 19 characters and fails on length, 2025-02-29 fails
  // because 2025 is no leap year, and a fifth year digit pushes the dash into the month's place.
  for (const char* s : {"", "2026-12-14", "2026-12-14T12:00:00", "2026-12-14 12:00:00Z",
                        "2026-12-14T12:00:00z", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                        "2026-12-14T24:00:00Z", "2026-12-14T12:60:00Z", "2026-12-14T12:00:60Z",
                        "2026-12-14T12:00:00+0800", "2026-12-14T12:00:00+24:00",
                        "2026-12-14T12:00:00.Z", "2026-12-14T12:00:00Zjunk", "+2026-12-14T12:00:00Z",
                        "10000-01-01T00:00:00Z", "2026-1x-14T12:00:00Z"}) {
    auto t = ParseRFC3339(s);
    EXPECT_FALSE(t.ok()) << s;
    if (!t.ok()) {
      // rfind with position 0 can match just at the start, so this tests for a prefix.
      EXPECT_EQ(t.error().message().rfind("parsing time \"", 0), 0u) << t.error().message();
    }
  }
}

TEST(Time, ArithmeticAndOrder) {
  Time a = Time::FromUnix(1797249600, 900000000);
  Time b = a.Add(nanoseconds(200000000));
  // 900000000 + 200000000 is 1100000000 ns: one second is carried and 100000000 stays.
  EXPECT_EQ(b.unix_sec, 1797249601);
  EXPECT_EQ(b.nsec, 100000000);
  EXPECT_EQ(b.Sub(a), nanoseconds(200000000));
  EXPECT_EQ(a.Sub(b), nanoseconds(-200000000));
  EXPECT_TRUE(a.Before(b));
  EXPECT_FALSE(b.Before(a));
  EXPECT_FALSE(a.Before(a));
  Time back = a.Add(-hours(25));
  EXPECT_EQ(FormatRFC3339Nano(back), "2026-12-13T11:00:00.9Z");
  // 900000000 - 900000001 is -1, so a second is borrowed and 999999999 is left.
  EXPECT_EQ(a.Add(nanoseconds(-900000001)).nsec, 999999999);

  // Offsets change the text, never the instant.
  Time local = Time::FromUnix(1797249600, 900000000, kPlus8);
  EXPECT_EQ(local, a);
  EXPECT_EQ(local.Sub(a), nanoseconds(0));
  EXPECT_EQ(FormatRFC3339(local.UTC()), "2026-12-14T12:00:00Z");

  // The zero time is year 1: before everything, and far from now.
  Time zero;
  EXPECT_TRUE(zero.Before(a));
  // Over two thousand years do not fit a 64-bit count of nanoseconds, so both directions stop at
  // the limits.
  EXPECT_EQ(a.Sub(zero), nanoseconds(INT64_MAX));
  EXPECT_EQ(zero.Sub(a), nanoseconds(INT64_MIN));
  Time day1 = zero.Add(hours(24));
  EXPECT_FALSE(day1.IsZero());
  EXPECT_EQ(FormatRFC3339(day1), "0001-01-02T00:00:00Z");
  // Coming back to the zero instant by arithmetic must set the flag again.
  EXPECT_TRUE(day1.Add(-hours(24)).IsZero());
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  // Both hold 0 in unix_sec and nsec; the flag alone tells the epoch from the zero time.
  EXPECT_FALSE(Time::FromUnix(0, 0) == zero);
}

TEST(Time, NowCarriesTheHostOffset) {
  const char* old_tz = ::getenv("TZ");
  // Copied, because the setenv calls below may invalidate the pointer from getenv. The sign in a
  // POSIX zone is reversed: CST-8 is eight hours ahead of UTC.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "CST-8", 1);  // POSIX form: needs no zone database
  ::tzset();
  Time now = Time::Now();
  Time utc = Time::NowUTC();
  EXPECT_EQ(now.offset_sec, kPlus8);
  EXPECT_EQ(utc.offset_sec, 0);
  EXPECT_FALSE(now.IsZero());
  // utc is read after now, so the difference is small and not negative as long as the clock is not
  // set back.
  EXPECT_LT(utc.Sub(now), seconds(5));
  EXPECT_FALSE(utc.Before(now));
  // Date and time take 19 characters; what follows is the zone.
  EXPECT_EQ(FormatRFC3339(now).substr(19), "+08:00");
  EXPECT_EQ(Time::FromUnix(1797249600, 0).Local().offset_sec, kPlus8);
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(FormatRFC3339(Time::Now()).back(), 'Z');
  // A variable that was unset must be unset again, not left as an empty text.
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Time, FormatLayoutTokens) {
  Time t = Time::FromUnix(1797249600 + 5 * 60 + 7, 0, kPlus8);  // 20:05:07 at +08:00
  EXPECT_EQ(FormatLayout(t, "2006-01-02 15:04:05"), "2026-12-14 20:05:07");
  EXPECT_EQ(FormatLayout(t, "02 Jan 2006, 15:04"), "14 Dec 2026, 20:05");
  // The brackets and the h are no tokens and are copied.
  EXPECT_EQ(FormatLayout(Time::FromUnix(1797249600, 0).UTC(), "[15h]"), "[12h]");
  // Shows year 1, not 1970, although unix_sec is 0.
  EXPECT_EQ(FormatLayout(Time{}, "2006-01-02"), "0001-01-01");
}

}  // namespace
}  // namespace base
