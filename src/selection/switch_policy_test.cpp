/*
 * Pins the switch decisions with their full wording, then the streak and budget helpers, then the
 * cancellable pause. The reason strings are compared whole, so a change to either table or to the
 * phrasing shows up here. Nearly all of it is plain computation; only the last test sleeps or
 * starts a thread.
 */
#include "selection/switch_policy.h"

#include <gtest/gtest.h>

#include <thread>

namespace selection {
namespace {

TEST(SwitchPolicyTest, Decisions) {
  for (const char* cls : {"auth_required", "quota_exhausted", "workspace_trust", "runtime_spawn_failed",
                          "process_failure_structural"}) {
    for (int streak : {0, 1, 5}) {
      // Progress and a usable loop are the most favourable inputs, and still no streak value makes
      // these classes stay.
      SwitchDecision d = DecideRuntimeSwitch(cls, streak, true, true);
      EXPECT_FALSE(d.stay) << cls;
      EXPECT_EQ(d.reason, std::string(cls) + "：" + SwitchClassExplanation(cls) + " —— 这家在这条任务上没有恢复的路，换家");
      EXPECT_EQ(d.backoff.count(), 0);
    }
  }
  SwitchDecision rl = DecideRuntimeSwitch("rate_limit", 1, false, true);
  EXPECT_TRUE(rl.stay);
  EXPECT_EQ(rl.reason, "被限流（第 1 次），同一家接着上一轮会话恢复；再撞一次才换家（先退避 20s 再起）");
  EXPECT_EQ(rl.backoff, std::chrono::seconds(20));
  // A streak of 0 is handled and worded as the first failure.
  EXPECT_EQ(DecideRuntimeSwitch("provider_unavailable", 0, false, true).reason,
            "上游暂时不可用（第 1 次），同一家接着上一轮会话恢复；再撞一次才换家（先退避 20s 再起）");

  // The second hit in a row switches even with progress made and budget left.
  SwitchDecision again = DecideRuntimeSwitch("rate_limit", 2, true, true);
  EXPECT_FALSE(again.stay);
  EXPECT_EQ(again.reason, "rate_limit：被限流，连续第 2 次撞同一类原因 —— 同一家已经给过恢复机会，实在完成不了，换家");

  EXPECT_FALSE(DecideRuntimeSwitch("process_failure", 1, false, true).stay);
  SwitchDecision pf = DecideRuntimeSwitch("process_failure", 1, true, true);
  EXPECT_TRUE(pf.stay);
  EXPECT_EQ(pf.backoff.count(), 0);
  EXPECT_EQ(pf.reason, "非零退出（第 1 次），同一家接着上一轮会话恢复；再撞一次才换家");

  // The streak is 1, so only the missing budget forces the switch.
  EXPECT_EQ(DecideRuntimeSwitch("rate_limit", 1, true, false).reason,
            "rate_limit：被限流，但主循环接不住再一轮（没有主循环 / 恢复预算用尽 / 在打转）—— 原地留下只会落成终态失败，换家");
  EXPECT_EQ(DecideRuntimeSwitch("weird", 1, true, true).reason, "weird：认不出的换家原因，按既有的换家路处置");
}

TEST(SwitchPolicyTest, StreaksAndLoopBudget) {
  SwitchStreak s;
  EXPECT_EQ(s.Note("rate_limit"), 1);
  EXPECT_EQ(s.Note("rate_limit"), 2);
  // A different class restarts the count at 1 instead of carrying the 2 over.
  EXPECT_EQ(s.Note("provider_unavailable"), 1);
  EXPECT_EQ(s.Note(""), 0);
  EXPECT_EQ(s.Note("rate_limit"), 1);

  vocab::LoopState st;
  LoopBudget loop{&st};
  EXPECT_TRUE(LoopCanRecover(&loop));
  EXPECT_FALSE(LoopCanRecover(nullptr));
  LoopBudget noState;
  EXPECT_FALSE(LoopCanRecover(&noState));
  // The unary plus turns each lambda into a plain function pointer, giving the list one common
  // type. Each one drives a single counter up to its default cap, which is enough to stop
  // recovery.
  for (auto spend : {+[](vocab::LoopState& s) { s.content_recoveries = 3; }, +[](vocab::LoopState& s) { s.turns = 52; },
                     +[](vocab::LoopState& s) { s.spin_rounds = 3; }}) {
    vocab::LoopState spent;
    spend(spent);
    LoopBudget b{&spent};
    EXPECT_FALSE(LoopCanRecover(&b));
  }
  LoopBudget noRecoveries{&st, 52, 0, 3};
  EXPECT_FALSE(LoopCanRecover(&noRecoveries));
}

TEST(SwitchPolicyTest, BackoffEndsWithTheContext) {
  platform::CancelToken ctx;
  EXPECT_TRUE(WaitTransientBackoff(ctx, std::chrono::nanoseconds(0)));
  EXPECT_TRUE(WaitTransientBackoff(ctx, std::chrono::milliseconds(5)));
  // The thread cancels its own copy of the token, and the wait on the original has to notice.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitTransientBackoff(ctx, kTransientBackoff));
  // The wait should end after about 50ms instead of the full 20 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTransientBackoff);
  canceller.join();
}

}  // namespace
}  // namespace selection
