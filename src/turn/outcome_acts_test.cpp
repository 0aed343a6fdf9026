/*
 * Pins the pure text builders: which gate entries become progress items and in what order, and the
 * exact wording of the write need. No environment, channel or sink is needed.
 */
#include "turn/outcome_acts.h"

#include <gtest/gtest.h>

namespace turn {
namespace {

executor::GateEntry Entry(std::string command, std::string verdict, bool approved = false, bool scope = false) {
  executor::GateEntry e;
  e.command = std::move(command);
  e.verdict = std::move(verdict);
  // Built from e.command because the parameter has already been moved from.
  e.why = "why-" + e.command;
  e.approved = approved;
  e.scope = scope;
  return e;
}

// Three plain allows leave both blocked and approved at zero, so the account returns early.
TEST(GateAccount, NothingRefusedAndNothingApprovedIsNotTold) {
  GateTally t;
  t.allowed = 3;
  t.entries = {Entry("ls", "allow"), Entry("cat a", "allow"), Entry("pwd", "allow")};
  GateAccount a = GateAccountOf(t);
  EXPECT_TRUE(a.line.empty());
  EXPECT_TRUE(a.items.empty());
}

TEST(GateAccount, ListsRefusalsAndApprovalsAndSetsTheEditorProbeApart) {
  GateTally t;
  t.allowed = 2;
  t.approved = 1;
  t.blocked = 3;
  t.out_of_scope = 1;
  // Five entries give three items: "ls" and "cat ../x" drop out as unapproved allows, the latter's
  // scope hit showing only in the count, while the approved command, the editor probe and the
  // refusal stay in entry order.
  t.entries = {Entry("ls", "allow"),
               Entry("python3 x.py", "allow", true),
               Entry("ps aux | grep 'visual studio code' 'code helper'", "need_grant"),
               Entry("rm -rf /", "never_granted"),
               Entry("cat ../x", "allow", false, true)};
  GateAccount a = GateAccountOf(t);
  EXPECT_EQ(a.line, "  🛡 CLI 权限闸：放行 2 条（其中 1 条是等你点头之后才放的）、拦下 3 条、越界 1 次");
  ASSERT_EQ(a.items.size(), 3u);
  EXPECT_EQ(a.items[0].action, "CLI 权限闸：allow");
  EXPECT_EQ(a.items[0].detail, "python3 x.py —— why-python3 x.py");
  EXPECT_EQ(a.items[1].action, "CLI 权限闸拦下了 Runtime 自己的环境探测（与这条任务无关）");
  EXPECT_NE(a.items[1].detail.find("不需要你去批任何权限"), std::string::npos) << a.items[1].detail;
  EXPECT_EQ(a.items[2].action, "CLI 权限闸：never_granted");
}

TEST(PlanWriteNeed, NamesThePlanAndTheTiersAlreadyGrantedForTheTask) {
  vocab::CapabilityNeed plain = PlanWriteNeed("/home/u/.claude/plans/fix-it.md", {});
  EXPECT_EQ(plain.perm.str(), "write");
  EXPECT_EQ(plain.klass.str(), "unknown");
  EXPECT_EQ(plain.evidence, "fix-it.md");
  EXPECT_EQ(plain.why,
            "它在只读模式下读完之后判定这条任务要改文件（只写了一份计划 `fix-it.md`，工作区一个文件都没动），"
            "而这台设备没有「写入文件」这一档");
  // The expected labels come from PermKey as well, so rewording a tier label does not break this
  // test.
  vocab::CapabilityNeed more = PlanWriteNeed("p/plans/a.md", {"exec", "web"});
  EXPECT_EQ(more.why,
            "它在只读模式下读完之后判定这条任务要改文件（只写了一份计划 `a.md`，工作区一个文件都没动），"
            "而这台设备没有「写入文件」这一档。你此前为这条任务批过的「" +
                vocab::PermKey("exec").Label() + "、" + vocab::PermKey("web").Label() +
                "」继续有效 —— 这张是接着跑才发现还缺的档，不是重复问");
}

}  // namespace
}  // namespace turn
