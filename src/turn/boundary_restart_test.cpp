#include "turn/boundary_restart.h"

#include <gtest/gtest.h>

#include <memory>

#include "enforce/sandbox_plan.h"

namespace turn {
namespace {

executor::BoundaryPlan PlanGranting(vocab::GrantedTiers granted) {
  auto p = std::make_shared<enforce::SandboxPlan>();
  p->Workspace = "/w";
  p->Granted = std::move(granted);
  return p;
}

TEST(BoundaryRestartNeeded, OnlyATierThePlanDoesNotHold) {
  const executor::BoundaryPlan plan = PlanGranting({{"read", true}, {"write", true}, {"exec", false}});
  struct Case {
    executor::BoundaryPlan plan;
    std::string tier;
    bool needed;
  } cases[] = {
      {nullptr, "exec", false},  // no OS boundary: nothing to widen
      {plan, "", false},        {plan, "  ", false},
      {plan, "read", false},    {plan, "write", false},  // held already
      {plan, "exec", true},     // present but false
      {plan, " web ", true},    {plan, "sysops", true},
  };
  for (const auto& c : cases) EXPECT_EQ(BoundaryRestartNeeded(c.plan, c.tier), c.needed) << "'" << c.tier << "'";
}

TEST(BoundaryRestartDecider, TheFirstWideningApprovalStopsTheRunAndIsKeptUntilTaken) {
  auto restart = std::make_shared<BoundaryRestart>();
  auto hook = BoundaryRestartDecider(restart);
  platform::CancelToken first;
  restart->SetRun(first);

  // Before the plan is known, and for a tier it holds: an ordinary grant.
  EXPECT_FALSE(hook("exec", "make check"));
  restart->StorePlan(PlanGranting({{"read", true}, {"write", true}}));
  EXPECT_FALSE(hook("write", "touch a"));
  EXPECT_FALSE(first.Cancelled());

  EXPECT_TRUE(hook(" exec ", "make check"));
  EXPECT_TRUE(first.Cancelled());
  // A second approval while one waits is answered the same but neither
  // replaces it nor stops the next run.
  platform::CancelToken second;
  restart->SetRun(second);
  EXPECT_TRUE(hook("web", "curl https://example.com"));
  EXPECT_FALSE(second.Cancelled());
  EXPECT_EQ(restart->Take(), "exec");
  EXPECT_EQ(restart->Take(), "");
  // Both commands told to wait for the restart are run again after it; an
  // approval that restarts nothing is not.
  EXPECT_EQ(restart->TakeCommands(), (std::vector<std::string>{"make check", "curl https://example.com"}));
  EXPECT_TRUE(restart->TakeCommands().empty());

  // Once taken, the next approval asks again and stops the current run.
  EXPECT_TRUE(hook("web", "curl https://example.com"));
  EXPECT_TRUE(second.Cancelled());
  EXPECT_EQ(restart->Take(), "web");
}

TEST(BoundaryRestartNotice, SaysWhetherTheSessionGoesOn) {
  EXPECT_EQ(BoundaryRestartNotice("执行脚本 / 命令", "claude", 2, true),
            "批到「执行脚本 / 命令」会改变沙箱边界，同一趟里用新边界重起 claude（第 2 次，attempt 不变，会话接着上一段）");
  EXPECT_EQ(BoundaryRestartNotice("联网", "pi", 1, false),
            "批到「联网」会改变沙箱边界，同一趟里用新边界重起 pi（第 1 次，attempt 不变）—— "
            "这一趟 Runtime 没有留下会话标识，重起后是一个新会话：上一段的上下文不在了，接下来的指令要把前文交代清楚");
}

}  // namespace
}  // namespace turn
