/*
 * Checks BuildPermArgs against the registry's adapters, and the helpers on literal inputs. Flags
 * and several notes are compared as exact text, so a change of wording or order in the
 * implementation shows up here. The coverage test passes in its own boundary callback, which keeps
 * its result independent of the boundary the host really has.
 */
#include "enforce/perm_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtimes/registry.h"

namespace enforce {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// "generic" has its own factory; each other kind goes through the registry lookup, and a failed
// lookup is reported with the kind's name.
std::unique_ptr<runtimes::RuntimeAdapter> Adapter(const std::string& kind) {
  if (kind == "generic") return runtimes::NewGenericAdapter();
  auto a = runtimes::NewAdapterForKind(kind);
  EXPECT_TRUE(a.ok()) << kind;
  return std::move(*a);
}

// Builds a scope with device tiers alone; a test that needs task tiers sets TaskID and Task
// afterwards.
vocab::ScopedPerms Device(vocab::GrantedTiers tiers) {
  vocab::ScopedPerms s;
  s.Device = std::move(tiers);
  return s;
}

TEST(PermArgsTest, PerAdapter) {
  auto claude = BuildPermArgs(*Adapter("claude"), Device({{"read", true}, {"exec", true}}));
  ASSERT_TRUE(claude.ok());
  EXPECT_THAT(claude->args, ElementsAre("--dangerously-skip-permissions"));
  EXPECT_TRUE(claude->readOnlyEnforced);
  EXPECT_FALSE(claude->execUnenforceable);
  EXPECT_TRUE(claude->noDenyArgs);
  ASSERT_EQ(claude->notes.size(), 1u);
  EXPECT_EQ(claude->notes[0],
            "⚙︎ Runtime 原生权限参数只剩一个自动批准总开关（--dangerously-skip-permissions）；读 / 写 / 改 / 执行的边界由 "
            "MarrowBay Tool Server + exec_guard + 文件系统基线守，不由 Runtime 自己的审批闸表达");

  auto generic = BuildPermArgs(*Adapter("generic"), Device({{"exec", true}}));
  ASSERT_TRUE(generic.ok());
  EXPECT_TRUE(generic->args.empty());
  EXPECT_TRUE(generic->execUnenforceable);
  EXPECT_FALSE(generic->readOnlyEnforced);
  // The order is part of the check: the exec note is added while flags are collected, the general
  // note once the list is complete.
  EXPECT_THAT(generic->notes, ElementsAre("ⓘ 本设备有执行授权，generic 在命令行上没有对应的开关 —— 执行照常，由 MarrowBay "
                                          "exec_guard 按已批档位判决",
                                          StartsWith("⚙︎ generic 不需要任何权限参数（默认全放行）")));

  const std::vector<std::pair<std::string, std::vector<std::string>>> wires = {
      {"codex", {"--dangerously-bypass-approvals-and-sandbox"}},
      {"gemini", {"--yolo"}},
      {"qwen", {"--approval-mode", "yolo"}},
      {"agy", {"--dangerously-skip-permissions"}},
  };
  for (const auto& [kind, args] : wires) {
    auto r = BuildPermArgs(*Adapter(kind), Device({{"read", true}, {"write", true}, {"exec", true}}));
    ASSERT_TRUE(r.ok()) << kind;
    EXPECT_EQ(r->args, args) << kind;
    EXPECT_TRUE(r->readOnlyEnforced) << kind;
    EXPECT_FALSE(r->execUnenforceable) << kind;
  }
}

TEST(PermArgsTest, Scopes) {
  vocab::ScopedPerms bad = Device({{"read", true}});
  bad.TaskID = "t1";
  // The task's danger entry is refused even though its value is false, so listing the tier is
  // enough to fail the build.
  bad.Task = {{"write", true}, {"danger", false}};
  auto refused = BuildPermArgs(*Adapter("claude"), bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("删除 / 迁移数据这一档不能按任务授权"));

  // Task tiers without a TaskID belong to no task, and the build fails for that too.
  vocab::ScopedPerms noTask = Device({});
  noTask.Task = {{"write", true}};
  EXPECT_FALSE(BuildPermArgs(*Adapter("codex"), noTask).ok());

  vocab::ScopedPerms taskOnly = Device({{"read", true}});
  taskOnly.TaskID = "t2";
  taskOnly.Task = {{"write", true}, {"exec", true}};
  auto r = BuildPermArgs(*Adapter("codex"), taskOnly);
  ASSERT_TRUE(r.ok());
  // FinishPermArgs adds the task-only note after the general one, which is why back() finds it.
  EXPECT_EQ(r->notes.back(), "🔓 「写入文件、执行脚本 / 命令」是你**只为这一条任务**批的，任务结束自动失效（不是长期开关）");
}

TEST(PermArgsTest, Helpers) {
  vocab::CapabilityNeed del;
  del.perm = "danger";
  del.target = "~/old-build";
  vocab::CapabilityNeed web;
  web.perm = "web";
  EXPECT_THAT(PermLabelsOf({del, web, del}), ElementsAre("删除 / 迁移数据", "访问互联网", "删除 / 迁移数据"));
  EXPECT_EQ(DangerNeedsIn({web, del}).size(), 1u);
  // The generic adapter cannot resume, and that answer wins even though another task's session
  // "s1" is given.
  EXPECT_EQ(ResumeGapReason(*Adapter("generic"), "s1"), "generic 不支持接续会话");
  EXPECT_EQ(ResumeGapReason(*Adapter("claude"), "s1"), "本机那个会话是别的任务留下的");
  EXPECT_EQ(ResumeGapReason(*Adapter("claude"), ""), "本机没有这个员工的会话记录");

  EXPECT_EQ(ExpandHomePath(" ~ ", "/home/a"), "/home/a");
  EXPECT_EQ(ExpandHomePath("~/x/y", "/home/a"), "/home/a/x/y");
  EXPECT_EQ(ExpandHomePath("~bob/x", "/home/a"), "~bob/x");
  EXPECT_EQ(ExpandHomePath("~\\x", "/home/a"), "~\\x");
  // An empty home means unknown, so the "~" is kept rather than turned into "/x".
  EXPECT_EQ(ExpandHomePath("~/x", ""), "~/x");
}

TEST(PermArgsTest, DeletionCoverage) {
  int asked = 0;
  const auto landlock = [&asked] {
    ++asked;
    return std::pair<bool, std::string>{true, "Landlock 在"};
  };
  EXPECT_TRUE(HardBoundaryCoverageFor(nullptr, false, {}, landlock).empty);
  EXPECT_EQ(asked, 0) << "no needs: the boundary is not asked";
  vocab::CapabilityNeed del;
  del.perm = "danger";
  del.target = "/etc/important";
  SandboxPlan plan;
  plan.Workspace = "/work/proj";
  // denyArgsCover is true, so the target outside the workspace is never judged and `uncovered`
  // stays empty; the fact is still reported.
  auto covered = HardBoundaryCoverageFor(&plan, true, {del}, landlock);
  EXPECT_FALSE(covered.empty);
  EXPECT_TRUE(covered.fact.present);
  EXPECT_EQ(covered.fact.summary, "Landlock 在");
  EXPECT_TRUE(covered.uncovered.empty());
  // Without a plan nothing confines the run: the deletion is not covered.
  auto bare = HardBoundaryCoverageFor(nullptr, false, {del}, landlock);
  // The callback answers active, but the null plan alone makes `present` false.
  EXPECT_FALSE(bare.fact.present);
  ASSERT_EQ(bare.uncovered.size(), 1u);
  EXPECT_EQ(bare.reasons.size(), 1u);
}

}  // namespace
}  // namespace enforce
