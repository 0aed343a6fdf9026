/*
 * Exercises the slot counter, the one-task-per-kind rule of a drain round and the human-wait
 * ledger, first apart and then joined through a ledger hook. Blocking is shown with std::async
 * tasks: a timed wait that runs out means the task is still waiting, and a give-back or a cancel
 * on the main thread then lets get() return. Tests that count slots build their own ExecutorSlots,
 * so no count carries over from one to the next.
 */
#include "selection/slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "selection/human_wait.h"

namespace selection {
namespace {

using namespace std::chrono_literals;

TEST(ExecutorSlots, LimitBelowOneActsAsOne) {
  for (int64_t limit : {0, -3}) {
    ExecutorSlots slots;
    platform::CancelToken ctx;
    auto first = slots.Acquire(ctx, limit);
    ASSERT_TRUE(first);
    platform::CancelToken done;
    // With the context already ended, the second call returns null on its first pass. One slot is
    // held and the limit 0 or -3 was raised to 1, so without the cancel this call would wait
    // forever.
    done.Cancel();
    EXPECT_FALSE(slots.Acquire(done, limit)) << "limit " << limit;
    EXPECT_EQ(slots.Count(), 1);
  }
}

TEST(ExecutorSlots, FullAcquireWaitsForAReleaseOrItsContext) {
  ExecutorSlots slots;
  platform::CancelToken ctx;
  auto a = slots.Acquire(ctx, 1);
  auto waiter = std::async(std::launch::async, [&] { return slots.Acquire(ctx, 1); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  a->Release();
  auto b = waiter.get();
  ASSERT_TRUE(b);
  // The count went 1, 0, 1: a gave its slot back and the waiter took it.
  EXPECT_EQ(slots.Count(), 1);

  platform::CancelToken stop;
  auto cancelled = std::async(std::launch::async, [&] { return slots.Acquire(stop, 1); });
  // Gives the task time to block first. The outcome is the same if the cancel wins the race, since
  // a full counter with an ended context also yields null.
  std::this_thread::sleep_for(50ms);
  stop.Cancel();
  EXPECT_FALSE(cancelled.get());
  EXPECT_EQ(slots.Count(), 1);
}

TEST(ExecutorSlots, AddNeverGoesBelowZero) {
  ExecutorSlots slots;
  slots.Add(-5);
  EXPECT_EQ(slots.Count(), 0);
}

TEST(DrainRound, SecondTaskOfAKindWaitsOthersProceed) {
  ExecutorSlots slots;
  platform::CancelToken ctx;
  auto round = std::make_shared<DrainRound>();
  // A limit of 4 leaves room for all the holds here, so only the kind can make a task wait.
  auto a = slots.Acquire(ctx, 4);
  auto b = slots.Acquire(ctx, 4);
  auto c = slots.Acquire(ctx, 4);
  ASSERT_TRUE(a->TakeKind(ctx, round, "claude"));
  ASSERT_TRUE(c->TakeKind(ctx, round, "codex"));
  auto second = std::async(std::launch::async, [&] { return b->TakeKind(ctx, round, "claude"); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  // Release frees the kind along with the slot, which is what lets b go on.
  a->Release();
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(b->HoldsKind());

  // A waiter whose context ends gives up; a free kind is taken even then.
  platform::CancelToken stop;
  // b still holds "claude" at this point, so d has to wait for it.
  auto d = slots.Acquire(ctx, 4);
  auto gave_up = std::async(std::launch::async, [&] { return d->TakeKind(stop, round, "claude"); });
  std::this_thread::sleep_for(30ms);
  stop.Cancel();
  EXPECT_FALSE(gave_up.get());
  EXPECT_FALSE(d->HoldsKind());
  EXPECT_TRUE(d->TakeKind(stop, round, "gemini"));
}

TEST(SlotHold, ParkedTaskFreesItsKindAndResumesWithoutIt) {
  ExecutorSlots slots;
  platform::CancelToken ctx;
  auto round = std::make_shared<DrainRound>();
  auto parked = slots.Acquire(ctx, 1);
  ASSERT_TRUE(parked->TakeKind(ctx, round, "claude"));

  // Takes the slot first and the kind second, so with limit 1 it blocks in Acquire and has not yet
  // asked for the kind.
  auto next = std::async(std::launch::async, [&] {
    auto h = slots.Acquire(ctx, 1);
    bool kind = h && h->TakeKind(ctx, round, "claude");
    return std::make_pair(h, kind);
  });
  EXPECT_EQ(next.wait_for(80ms), std::future_status::timeout);
  parked->Park();
  auto [other, kind] = next.get();
  ASSERT_TRUE(other);
  EXPECT_TRUE(kind);

  // Resuming takes a slot back past the limit but never the kind.
  parked->Resume();
  EXPECT_EQ(slots.Count(), 2);
  EXPECT_FALSE(parked->HoldsKind());
  // The kind is busy because the other task holds it now, not the resumed one.
  EXPECT_TRUE(round->Busy("claude"));
  // The next acquire waits until the count is below the limit again.
  auto third = std::async(std::launch::async, [&] { return slots.Acquire(ctx, 1); });
  // This brings the count from 2 to 1, which is still not below the limit of 1. Only the release
  // after it reaches 0 and lets the third acquire through.
  other->Release();
  EXPECT_EQ(third.wait_for(80ms), std::future_status::timeout);
  parked->Release();
  EXPECT_TRUE(third.get());
  EXPECT_EQ(slots.Count(), 1);
}

TEST(SlotHold, GiveBacksActOnceAndAcceptNoHold) {
  ExecutorSlots slots;
  platform::CancelToken ctx;
  auto a = slots.Acquire(ctx, 3);
  auto b = slots.Acquire(ctx, 3);
  Park(a.get());
  // The second Park finds no slot held and subtracts nothing; otherwise the count would drop to 0
  // although b still has its slot.
  Park(a.get());
  EXPECT_EQ(slots.Count(), 1);
  Resume(a.get());
  Resume(a.get());
  EXPECT_EQ(slots.Count(), 2);
  Release(a.get());
  Release(a.get());
  Release(b.get());
  EXPECT_EQ(slots.Count(), 0);
  Park(nullptr);
  Resume(nullptr);
  Release(nullptr);
}

TEST(HumanWaitLedger, HooksHearFirstEnterAndLastLeave) {
  HumanWaitLedger ledger;
  std::vector<bool> heard;
  auto remove = ledger.Watch("t1", [&](bool w) { heard.push_back(w); });
  ledger.Enter("t1");
  ledger.Enter("t1");  // a second card of the same task
  ledger.Leave("t1");
  EXPECT_EQ(heard, (std::vector<bool>{true}));
  ledger.Leave("t1");
  // An extra Leave must not push the number of open waits below zero or call the hook again.
  ledger.Leave("t1");  // no open wait: nothing
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
  // An empty task id is not counted as waiting.
  ledger.Enter("");
  ledger.Leave("");
  EXPECT_EQ(ledger.Waiting(""), 0);
  remove();
}

TEST(HumanWaitLedger, WatchWhileWaitingAndRemoversAreByIdentity) {
  HumanWaitLedger ledger;
  ledger.Enter("t");
  int a = 0, b = 0;
  // Adds 1 for true and 10 for false, so the sum shows which calls arrived: 11 is one of each.
  // Both watchers come from the same lambda, so a remover can't tell them apart by type.
  auto same = [](int* n) { return [n](bool w) { *n += w ? 1 : 10; }; };
  auto remove_a = ledger.Watch("t", same(&a));
  EXPECT_EQ(a, 1) << "a watcher of a task that already waits hears true before Watch returns";
  auto remove_b = ledger.Watch("t", same(&b));
  remove_a();
  ledger.Leave("t");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 11);
  remove_b();
  remove_b();
  ledger.Enter("t");
  EXPECT_EQ(b, 11);
}

TEST(SlotsAndLedger, ParkingThroughAHookLetsAnotherTaskRun) {
  ExecutorSlots slots;
  HumanWaitLedger ledger;
  platform::CancelToken ctx;
  auto round = std::make_shared<DrainRound>();
  auto hold = slots.Acquire(ctx, 1);
  ASSERT_TRUE(hold->TakeKind(ctx, round, "claude"));
  auto remove = ledger.Watch("task-1", [&](bool waiting) { waiting ? hold->Park() : hold->Resume(); });
  ledger.Enter("task-1");
  // The hook must have parked the hold by the time Enter returned. The limit is 1 and ctx is never
  // cancelled, so this call would otherwise block for good.
  auto other = slots.Acquire(ctx, 1);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->TakeKind(ctx, round, "claude"));
  ledger.Leave("task-1");
  EXPECT_TRUE(hold->HoldsSlot());
  EXPECT_EQ(slots.Count(), 2);
  remove();
  hold->Release();
  other->Release();
  EXPECT_EQ(slots.Count(), 0);
}

}  // namespace
}  // namespace selection
