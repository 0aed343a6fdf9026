#include "base/offset_span.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace base {
namespace {

// The span an offset holds ends at the zone's next change, to the second;
// without a change it runs to the horizon.
TEST(OffsetSpan, EndsAtTheZonesNextChange) {
  const char* old_tz = ::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // POSIX rules: no zone database needed
  ::tzset();
  constexpr int64_t kSpring = 1806195600;  // 2027-03-28T01:00:00Z: +01:00 -> +02:00
  constexpr int64_t kAutumn = 1824944400;  // 2027-10-31T01:00:00Z: +02:00 -> +01:00
  constexpr int64_t kDay = 24 * 3600;
  struct Case {
    int64_t from, horizon, until;
    int32_t offset;
  } cases[] = {
      {kSpring - 3 * kDay + 17, 8 * kDay, kSpring, 3600},
      {kSpring - 1, 8 * kDay, kSpring, 3600},
      {kSpring, 8 * kDay, kSpring + 8 * kDay, 7200},
      {kAutumn - 5 * kDay, 8 * kDay, kAutumn, 7200},
      {kSpring + 30 * kDay, kDay, kSpring + 31 * kDay, 7200},
      {kSpring - 3 * kDay, kDay, kSpring - 2 * kDay, 3600},
  };
  for (const auto& c : cases) {
    OffsetSpan s = LocalOffsetSpan(c.from, c.horizon);
    EXPECT_EQ(s.from, c.from);
    EXPECT_EQ(s.until, c.until) << c.from;
    EXPECT_EQ(s.offset_sec, c.offset) << c.from;
  }
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace base
