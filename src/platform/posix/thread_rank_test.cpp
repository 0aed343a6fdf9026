#include "platform/thread_rank.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

namespace platform {
namespace {

struct Sched {
  int policy = -1;
  int priority = -1;
};

Sched SchedOfThisThread() {
  Sched s;
  sched_param p{};
  if (pthread_getschedparam(pthread_self(), &s.policy, &p) == 0) s.priority = p.sched_priority;
  return s;
}

// Runs `fn` on a thread of its own under SCHED_FIFO at `priority`; false
// when this system does not let the test use that policy.
template <typename Fn>
bool OnFifoThread(int priority, Fn fn) {
  bool ran = false;
  std::thread t([&] {
    sched_param p{};
    p.sched_priority = priority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) return;
    ran = true;
    fn();
  });
  t.join();
  return ran;
}

TEST(ThreadRank, AnOrdinaryThreadIsLeftAsItIs) {
  const Sched before = SchedOfThisThread();
  EXPECT_FALSE(ThisThreadRealTime());
  EXPECT_FALSE(LowerThisThreadRealTimeRank());
  const Sched after = SchedOfThisThread();
  EXPECT_EQ(after.policy, before.policy);
  EXPECT_EQ(after.priority, before.priority);
}

// A real-time thread goes one step down, and the threads it starts after
// that inherit the lower rank; at the lowest rank nothing changes.
TEST(ThreadRank, ARealTimeThreadGoesOneStepDownAndPassesItOn) {
  Sched lowered, child;
  bool real_time = false, changed = false, changed_at_lowest = true;
  const bool ran = OnFifoThread(10, [&] {
    real_time = ThisThreadRealTime();
    changed = LowerThisThreadRealTimeRank();
    lowered = SchedOfThisThread();
    std::thread([&] { child = SchedOfThisThread(); }).join();
  });
  if (!ran) GTEST_SKIP() << "this system does not let the test run a thread under SCHED_FIFO";
  EXPECT_TRUE(real_time);
  EXPECT_TRUE(changed);
  EXPECT_EQ(lowered.policy, SCHED_FIFO);
  EXPECT_EQ(lowered.priority, 9);
  EXPECT_EQ(child.policy, SCHED_FIFO);
  EXPECT_EQ(child.priority, 9);

  Sched at_lowest;
  ASSERT_TRUE(OnFifoThread(sched_get_priority_min(SCHED_FIFO), [&] {
    changed_at_lowest = LowerThisThreadRealTimeRank();
    at_lowest = SchedOfThisThread();
  }));
  EXPECT_FALSE(changed_at_lowest);
  EXPECT_EQ(at_lowest.priority, sched_get_priority_min(SCHED_FIFO));
}

}  // namespace
}  // namespace platform
