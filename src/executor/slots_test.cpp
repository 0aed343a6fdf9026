/*
 * Exercises the slots, the kinds and the holds with real threads. A blocked call runs in
 * std::async and counts as waiting when its future is not ready after a short time; the test then
 * releases something or cancels the context and collects the result. Such a future joins its
 * thread when destroyed, so a waiter that is never woken hangs the run instead of failing a check.
 * A context ended beforehand lets a test try a full counter without blocking.
 */
#include "executor/slots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace executor {
namespace {

using namespace std::chrono_literals;

platform::CancelToken Ended() {
  platform::CancelToken t;
  t.Cancel();
  return t;
}

TEST(ExecutorSlots, LimitBelowOneActsAsOne) {
  for (int limit : {0, -3}) {
    auto slots = ExecutorSlots::New();
    platform::CancelToken ctx;
    auto first = slots->Acquire(ctx, limit);
    ASSERT_TRUE(first);
    EXPECT_FALSE(slots->Acquire(Ended(), limit)) << "limit " << limit;
    EXPECT_EQ(slots->Count(), 1);
  }
}

TEST(ExecutorSlots, FullAcquireWaitsForAGiveBackOrItsContext) {
  auto slots = ExecutorSlots::New();
  platform::CancelToken ctx;
  auto a = slots->Acquire(ctx, 1);
  auto waiter = std::async(std::launch::async, [&] { return slots->Acquire(ctx, 1); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  a->Release();
  auto b = waiter.get();
  ASSERT_TRUE(b);
  EXPECT_EQ(slots->Count(), 1);

  platform::CancelToken stop;
  auto cancelled = std::async(std::launch::async, [&] { return slots->Acquire(stop, 1); });
  EXPECT_EQ(cancelled.wait_for(50ms), std::future_status::timeout);
  stop.Cancel();
  EXPECT_FALSE(cancelled.get());
  // The cancelled wait took no slot, so only `b` is counted.
  EXPECT_EQ(slots->Count(), 1);

  // A free slot is taken even by an ended context; a hold gives back what it
  // holds when dropped.
  b.reset();
  // The returned hold is a temporary that dies within this check, which is why the count is back
  // at 0.
  EXPECT_TRUE(slots->Acquire(Ended(), 1));
  EXPECT_EQ(slots->Count(), 0);
  slots->Add(-5);
  EXPECT_EQ(slots->Count(), 0) << "the count never goes below zero";
}

TEST(DrainRound, SecondTaskOfAKindWaitsOthersProceed) {
  auto slots = ExecutorSlots::New();
  platform::CancelToken ctx;
  DrainRound round;
  auto a = slots->Acquire(ctx, 4);
  auto b = slots->Acquire(ctx, 4);
  auto c = slots->Acquire(ctx, 4);
  ASSERT_TRUE(a->TakeKind(ctx, round, "claude"));
  ASSERT_TRUE(c->TakeKind(ctx, round, "codex"));
  auto second = std::async(std::launch::async, [&] { return b->TakeKind(ctx, round, "claude"); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  a->Release();
  EXPECT_TRUE(second.get());
  EXPECT_EQ(round.Frees(), 1u);

  // A waiter whose context ends gives up; a free kind is taken even then.
  platform::CancelToken stop;
  // `b` and `c` still hold slots, so this is the third of four and does not wait.
  auto d = slots->Acquire(ctx, 4);
  auto gave_up = std::async(std::launch::async, [&] { return d->TakeKind(stop, round, "claude"); });
  EXPECT_EQ(gave_up.wait_for(30ms), std::future_status::timeout);
  stop.Cancel();
  EXPECT_FALSE(gave_up.get());
  EXPECT_TRUE(d->TakeKind(stop, round, "gemini"));
  // Frees only "gemini": the failed take of "claude" recorded nothing in this hold, and `b` keeps
  // that kind.
  d->Release();
  EXPECT_FALSE(round.Busy("gemini"));
  EXPECT_TRUE(round.Busy("claude")) << "a hold that gave up never frees another task's kind";
}

TEST(SlotHold, ParkedTaskFreesItsKindAndResumesWithoutIt) {
  auto slots = ExecutorSlots::New();
  platform::CancelToken ctx;
  DrainRound round;
  auto parked = slots->Acquire(ctx, 1);
  ASSERT_TRUE(parked->TakeKind(ctx, round, "claude"));

  auto next = std::async(std::launch::async, [&] {
    auto h = slots->Acquire(ctx, 1);
    bool kind = h && h->TakeKind(ctx, round, "claude");
    return std::make_pair(std::move(h), kind);
  });
  // With a limit of 1 the task is stuck at the slot; the park gives back both slot and kind and
  // lets it through.
  EXPECT_EQ(next.wait_for(80ms), std::future_status::timeout);
  parked->Park();
  parked->Park();  // a second park gives nothing back twice
  auto [other, kind] = next.get();
  ASSERT_TRUE(other);
  EXPECT_TRUE(kind);
  EXPECT_EQ(slots->Count(), 1);

  // Resuming takes a slot back past the limit but never the kind.
  parked->Resume();
  parked->Resume();
  EXPECT_EQ(slots->Count(), 2);
  EXPECT_TRUE(round.Busy("claude"));
  // The next acquire waits until the count is below the limit again.
  auto third = std::async(std::launch::async, [&] { return slots->Acquire(ctx, 1); });
  other->Release();
  EXPECT_FALSE(round.Busy("claude")) << "the resumed hold does not hold the kind";
  // The release took the count from 2 to 1, still not below the limit of 1; the next one brings it
  // to 0.
  EXPECT_EQ(third.wait_for(80ms), std::future_status::timeout);
  parked->Release();
  EXPECT_TRUE(third.get());
  EXPECT_EQ(slots->Count(), 0);
}

TEST(ExecutorSlots, WithoutAWatcherNobodyWaitsForAPerson) {
  auto slots = ExecutorSlots::New();
  bool heard = false;
  auto unwatch = slots->WatchHumanWait("t1", [&](bool) { heard = true; });
  // The remover must be callable even though nothing was registered.
  ASSERT_TRUE(unwatch);
  unwatch();
  EXPECT_FALSE(heard);
}

}  // namespace
}  // namespace executor
