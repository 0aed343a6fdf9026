#include "selection/executor_slots.h"

#include <gtest/gtest.h>

namespace selection {
namespace {

TEST(ExecutorSlots, AHumanWaitGivesTheSlotAndKindToTheNextTaskUntilItEnds) {
  HumanWaitLedger waits;
  std::shared_ptr<executor::ExecutorSlots> provider = NewExecutorSlots(waits);
  executor::ExecutorSlots& slots = *provider;
  platform::CancelToken ctx;
  platform::CancelToken ended;  // a full counter answers an ended context with no hold at once
  ended.Cancel();
  executor::DrainRound round;

  std::unique_ptr<executor::SlotHold> a = provider->Acquire(ctx, 1);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->TakeKind(ctx, round, "claude"));
  EXPECT_FALSE(provider->Acquire(ended, 1)) << "the only slot is taken";
  std::function<void()> unwatch = provider->WatchHumanWait("t1", [&](bool waiting) {
    if (waiting) {
      a->Park();
    } else {
      a->Resume();
    }
  });

  waits.Enter("t1");  // the broker filed a card for t1
  EXPECT_EQ(slots.Count(), 0);
  EXPECT_FALSE(round.Busy("claude"));
  std::unique_ptr<executor::SlotHold> b = provider->Acquire(ended, 1);
  ASSERT_TRUE(b) << "the parked slot is free for the next task";
  ASSERT_TRUE(b->TakeKind(ended, round, "claude"));
  b.reset();  // a hold gives back what it holds when dropped
  EXPECT_EQ(slots.Count(), 0);
  EXPECT_FALSE(round.Busy("claude"));

  waits.Leave("t1");  // the card was answered
  EXPECT_EQ(slots.Count(), 1);
  EXPECT_FALSE(round.Busy("claude")) << "the kind is not taken back";

  unwatch();
  waits.Enter("t1");
  EXPECT_EQ(slots.Count(), 1) << "a removed watcher is not told";
  waits.Leave("t1");
  a->Release();
  EXPECT_EQ(slots.Count(), 0);
}

}  // namespace
}  // namespace selection
