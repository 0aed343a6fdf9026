/*
 * Exercises the parser with sample messages against one fixed reference time, then the exposed
 * helpers at their limits, then oversized and malformed input. Results are compared as RFC 3339
 * text, which pins the zone offset as well as the instant. Since the reference is 14:00 at +08:00,
 * expected times without a zone of their own carry that offset.
 */
#include "selection/retry_after.h"

#include <gtest/gtest.h>

namespace selection {
namespace {

// 2026-03-10 14:00 in a zone eight hours east of UTC.
const base::Time kRef = base::Time::FromUnix(1773122400, 0, 8 * 3600);

// Turns a missing result into "none", so that refusals can sit in the same table as times.
std::string At(std::string_view text) {
  auto t = ParseRetryAfter(text, kRef);
  return t ? base::FormatRFC3339(*t) : "none";
}

TEST(RetryAfterTest, Forms) {
  // Some rows test the fallthrough between forms: "Retry-After: 0" is refused and the two minutes
  // after it are used, and "13pm" is refused so that "tomorrow" decides. Others test rollover: 3pm
  // is still ahead of the reference and stays on the 10th, while 9am and 14:00 itself move to the
  // 11th.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP 429 Too Many Requests\nRetry-After: 120", "2026-03-10T14:02:00+08:00"},
      {"retry_after=\"45\"", "2026-03-10T14:00:45+08:00"},
      {"Retry-After: 0. Please try again in 2 minutes", "2026-03-10T14:02:00+08:00"},
      {"Please try again in an hour.", "2026-03-10T15:00:00+08:00"},
      {"Rate limited; retry after about 3 hrs", "2026-03-10T17:00:00+08:00"},
      {"try again in 1.5h", "2026-03-10T15:30:00+08:00"},
      {"wait 250ms", "none"},
      {"Please wait in 250ms", "2026-03-10T14:00:00+08:00"},
      {"Your limit resets at 3pm", "2026-03-10T15:00:00+08:00"},
      {"Your limit resets at 9am (Asia/Shanghai)", "2026-03-11T09:00:00+08:00"},
      {"usage resets at 14:00", "2026-03-11T14:00:00+08:00"},
      {"resets at 13pm", "none"},
      {"resets at 13pm, back tomorrow", "2026-03-11T00:00:00+08:00"},
      {"limit resets Jan 5", "none"},
      {"limit resets Jan 5 at 9am", "2027-01-05T09:00:00+08:00"},
      {"available again on January 5th, 2026", "2026-01-05T00:00:00+08:00"},
      {"quota renews Mar 12 at 6:30 pm", "2026-03-12T18:30:00+08:00"},
      {"try again at 2026-03-10T20:00:00+0900", "2026-03-10T20:00:00+09:00"},
      {"reset: 2026-03-10T20:00:00+15:00", "none"},
      {"reset: 2026-03-10 20:00", "2026-03-10T20:00:00+08:00"},
      {"reset: 2026-13-10T20:00:00Z", "none"},
      {"reset at 2026-04-31T10:00:75.123Z", "2026-05-01T10:01:15Z"},
      {"try again in 5 minutes, or at 2026-03-10T15:00:00Z", "2026-03-10T15:00:00Z"},
      {"You can try again tomorrow.", "2026-03-11T00:00:00+08:00"},
      {"   \n\t", "none"},
      {"Retry-After: -30", "none"},
      {"try again in -5 minutes", "none"},
      {"retry-after: 7776000", "none"},
      {"ordinary output, line 502 of main.go", "none"},
  };
  // The input text is printed on failure because the rows have no names.
  for (const auto& [text, want] : cases) EXPECT_EQ(At(text), want) << text;
}

TEST(RetryAfterTest, Helpers) {
  EXPECT_EQ(RetryZoneOffset("+09:00"), 9 * 3600);
  EXPECT_EQ(RetryZoneOffset("-0530"), -(5 * 3600 + 30 * 60));
  // Hours above 14 are refused, and "+9:00" below fails for having three digits.
  EXPECT_EQ(RetryZoneOffset("+15:00"), std::nullopt);
  EXPECT_EQ(RetryZoneOffset("+9:00"), std::nullopt);
  // The two twelves are the special cases: 12 am is hour 0 and 12 pm stays 12. Hour 0 is valid
  // only without am or pm.
  EXPECT_EQ(RetryApplyMeridiem(12, "am"), 0);
  EXPECT_EQ(RetryApplyMeridiem(12, " PM "), 12);
  EXPECT_EQ(RetryApplyMeridiem(1, "pm"), 13);
  EXPECT_EQ(RetryApplyMeridiem(0, "am"), std::nullopt);
  EXPECT_EQ(RetryApplyMeridiem(23, ""), 23);
  EXPECT_EQ(RetryApplyMeridiem(24, ""), std::nullopt);
  EXPECT_EQ(RetryDurationWords("0", "minutes"), std::nullopt);
  EXPECT_EQ(RetryDurationWords("two", "weeks"), std::nullopt);
  EXPECT_EQ(RetryDurationAbbrev("0.0", "s"), std::nullopt);
  // A quarter of 1e9 nanoseconds is exact in a double, so equality can be tested.
  EXPECT_EQ(RetryDurationAbbrev("0.25", "s"), std::chrono::milliseconds(250));
}

// Amounts no duration can hold, texts of megabytes and invalid UTF-8.
TEST(RetryAfterTest, HostileTexts) {
  auto far = ParseRetryAfter("retry in 99999999999999999999999999 days", kRef);
  ASSERT_TRUE(far.has_value());
  // The amount is held at the longest nanosecond duration, about 292 years. A result over 200
  // years ahead shows that it did not wrap round.
  EXPECT_GT(far->unix_sec, kRef.unix_sec + 200LL * 365 * 86400);
  // A 1 with 400 zeros is beyond a double, which takes the range-error branch of
  // RetryDurationAbbrev. The fraction below takes the same branch from the small end and must give
  // nothing.
  auto farAbbrev = ParseRetryAfter("retry in 1" + std::string(400, '0') + "h", kRef);
  ASSERT_TRUE(farAbbrev.has_value());
  EXPECT_GT(farAbbrev->unix_sec, kRef.unix_sec);
  EXPECT_FALSE(ParseRetryAfter("retry in 0." + std::string(400, '0') + "1s", kRef).has_value());

  std::string big;
  // 200000 lines of 14 bytes make 2.8 million bytes, with two invalid UTF-8 bytes in every line.
  for (int i = 0; i < 200000; ++i) big += "noise \xff\xfe line\n";
  EXPECT_FALSE(ParseRetryAfter(big, kRef).has_value());
  // The only readable time stands at the very end, so the search has to get past all the invalid
  // bytes to find it.
  big += "Retry-After: 60\n";
  EXPECT_EQ(base::FormatRFC3339(*ParseRetryAfter(big, kRef)), "2026-03-10T14:01:00+08:00");
}

}  // namespace
}  // namespace selection
