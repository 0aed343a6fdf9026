/*
 * Pins parsing and formatting to exact values and exact texts, with most weight on the edges of
 * the int64_t range and on malformed input. Three tests walk tables of cases, and the last feeds
 * the formatter's output back to the parser, so a change to one side that the other does not
 * follow shows up there.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseDuration, AcceptsEveryForm) {
  struct Case {
    const char* in;
    int64_t want_ns;
  };
  // Nineteen threes fall short of a third of an hour by about a ten-millionth of a nanosecond; the
  // double arithmetic must bring that to 1200000000000, not cut it to one less. The kMin rows have
  // a magnitude of exactly 2^63, which is accepted only with a minus.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"300ms", nanoseconds(milliseconds(300)).count()},
      {"1.5h", nanoseconds(hours(1) + minutes(30)).count()},
      {"2h45m", nanoseconds(hours(2) + minutes(45)).count()},
      {"-1s", -nanoseconds(seconds(1)).count()},
      {"+5s", nanoseconds(seconds(5)).count()},
      {".5s", nanoseconds(milliseconds(500)).count()},
      {"1.s", nanoseconds(seconds(1)).count()},
      {"1.004s", nanoseconds(milliseconds(1004)).count()},
      {"1ns", 1},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},  // micro sign
      {"1\xCE\xBCs", 1000},  // Greek mu
      {"3m", nanoseconds(minutes(3)).count()},
      {"1h1m1s1ms1us1ns", 3661001001001},
      {"39h9m14.425s", 140954425000000},
      {"0.3333333333333333333h", 1200000000000},
      // Fractions past the precision of 64 bits are dropped, not an error.
      {"0.100000000000000000000h", 360000000000},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // The message is evaluated only when the check fails, so error() is read only for a refused
    // text. ASSERT also leaves the test, so the count below is never taken from an error.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want_ns) << c.in;
  }
}

TEST(ParseDuration, RejectsWithExactTexts) {
  struct Case {
    const char* in;
    // Raw strings: a \xff here is four characters of the message, while in `in` it is one byte.
    const char* want;
  };
  // The range rows fail at different checks. "9223372036854775808ns" gets through the loop and is
  // refused for lacking a minus, "-9223372036854775809ns" fails while its digits are read, and
  // "3000000h" fails before it is multiplied by its unit.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"x", R"(time: invalid duration "x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5sec", R"(time: unknown unit "sec" in duration "1.5sec")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      // Non-ASCII and control bytes are escaped byte by byte.
      {"1\xC3\xA9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"1\"x", R"(time: unknown unit "\"x" in duration "1\"x")"},
      {"1\n", R"(time: unknown unit "\x0a" in duration "1\x0a")"},
      {"1\xff", R"(time: unknown unit "\xff" in duration "1\xff")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.ok()) << c.in << " parsed as " << got->count();
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

TEST(FormatDuration, MatchesTheCanonicalTexts) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // The values cover each choice of unit below a second, the zeros kept inside a fraction
  // (6.000000007s), the zero seconds kept after minutes, and both ends of the range.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {1000, "1\xC2\xB5s"},
      {2200000, "2.2ms"},
      {100000000, "100ms"},
      {1500000000, "1.5s"},
      {3300000000, "3.3s"},
      {-1000000000, "-1s"},
      {300000000000, "5m0s"},
      {nanoseconds(hours(26) + minutes(3) + seconds(9)).count(), "26h3m9s"},
      {nanoseconds(hours(4) + minutes(5)).count(), "4h5m0s"},
      {nanoseconds(hours(4) + minutes(5) + seconds(6) + nanoseconds(7)).count(), "4h5m6.000000007s"},
      {3600000000000, "1h0m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
  }
}

TEST(FormatDuration, RoundTripsThroughParse) {
  // The samples take different paths: 999 stays in nanoseconds, 1234567 becomes "1.234567ms", and
  // -90061000000001 becomes "-25h1m1.000000001s". In kMax and kMin all nine fraction digits are
  // written, so the parser's unit divided by scale is exactly 1 and no nanosecond is lost.
  for (int64_t ns : {int64_t{1}, int64_t{999}, int64_t{1234567}, int64_t{61000000000},
                     int64_t{-90061000000001}, kMax, kMin}) {
    auto back = ParseDuration(FormatDuration(nanoseconds(ns)));
    ASSERT_TRUE(back.ok()) << ns;
    EXPECT_EQ(back->count(), ns);
  }
}

}  // namespace
}  // namespace base
