/*
 * Checks cancellation across threads, from parent to child tokens and from process signals. The
 * tests cancel a token and then read back its state, its reason and the callbacks that ran. The
 * signal test acts on the whole process, so it binds a token before each signal it sends and
 * leaves a binding behind.
 */
#include "platform/cancel.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CancelToken, WakesWaitingThreadsAtOnce) {
  CancelToken token;
  EXPECT_FALSE(token.Err());
  EXPECT_FALSE(token.WaitFor(10ms));
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  auto t0 = Clock::now();
  for (int i = 0; i < 3; ++i) {
    // Each waiter holds its own copy, so waking all three shows that copies share one cancellation
    // state.
    waiters.emplace_back([&, copy = token] {
      if (copy.WaitFor(30s)) ++woke;
    });
  }
  std::this_thread::sleep_for(20ms);
  token.Cancel("stop now");
  token.Cancel("later reason loses");
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 3);
  // Far below the 30s wait, so the waiters were woken and did not time out.
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_TRUE(token.Cancelled());
  EXPECT_EQ(token.Reason(), "stop now");
  EXPECT_TRUE(token.Err().Is("canceled"));
  EXPECT_TRUE(token.WaitFor(1h));  // already cancelled: no wait
}

TEST(CancelToken, CallbacksAndChildren) {
  CancelToken parent;
  CancelToken child = parent.Child();
  int ran = 0, removed_ran = 0;
  child.OnCancel([&] { ++ran; });
  int id = parent.OnCancel([&] { ++removed_ran; });
  parent.RemoveCallback(id);
  // Cancelling a child runs its own callback and leaves the parent untouched; the parent's cancel
  // below does reach child2.
  child.Cancel("child only");
  EXPECT_FALSE(parent.Cancelled());
  EXPECT_EQ(ran, 1);

  CancelToken child2 = parent.Child();
  parent.Cancel("parent");
  EXPECT_TRUE(child2.Cancelled());
  EXPECT_EQ(child2.Reason(), "parent");
  EXPECT_EQ(removed_ran, 0);
  int late = 0;
  parent.OnCancel([&] { ++late; });  // runs at once when already cancelled
  EXPECT_EQ(late, 1);
}

TEST(CancelToken, SignalCancelsBoundToken) {
  CancelToken token;
  // Must come before the kill: an unhandled SIGTERM would end the test process.
  ASSERT_FALSE(CancelOnSignals(token));
  std::thread waiter([&] { token.WaitFor(30s); });
  ::kill(::getpid(), SIGTERM);
  waiter.join();
  EXPECT_TRUE(token.Cancelled());
  EXPECT_EQ(token.Reason(), "terminated");
  // Re-binding gives the next token a first signal of its own.
  CancelToken next;
  ASSERT_FALSE(CancelOnSignals(next));
  ::kill(::getpid(), SIGINT);
  EXPECT_TRUE(next.WaitFor(30s));
  EXPECT_EQ(next.Reason(), "interrupt");
  // Leave a fresh binding so that no later stray signal ends the test run.
  CancelOnSignals(CancelToken());
}

}  // namespace
}  // namespace platform
