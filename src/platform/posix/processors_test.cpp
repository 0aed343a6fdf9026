#include "platform/processors.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace platform {
namespace {

#ifdef __linux__
// A process pinned to fewer cores than the machine has counts the cores it
// may use.
TEST(UsableProcessors, FollowTheAffinity) {
  cpu_set_t was;
  CPU_ZERO(&was);
  ASSERT_EQ(::sched_getaffinity(0, sizeof was, &was), 0);
  EXPECT_EQ(UsableProcessors(), CPU_COUNT(&was));
  int first = 0;
  while (!CPU_ISSET(first, &was)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const int pinned = UsableProcessors();
  ASSERT_EQ(::sched_setaffinity(0, sizeof was, &was), 0);
  EXPECT_EQ(pinned, 1);
}
#endif

}  // namespace
}  // namespace platform
