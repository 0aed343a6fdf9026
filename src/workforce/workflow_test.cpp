/*
 * Runs the planner over the built-in skills and compares node ids, shapes, dependencies, messages
 * and rendered text exactly, so a change of wording in the planner shows up here as a failure. The
 * table tests build a PlanInput per case, pass it to Plan in one loop and print the case name on a
 * mismatch. The last test fills WorkflowPlan by hand to reach graphs that are checked by Validate
 * alone, then sends a real plan through JSON and back. PlanInput holds only a pointer to the
 * registry, so each test keeps its registry alive while it plans.
 */
#include "workforce/workflow.h"

#include <gtest/gtest.h>

#include "workforce/builtin_skills.h"
#include "workforce/test_util.h"

namespace workforce {
namespace {

using Strings = std::vector<std::string>;

SkillRegistry Builtins() {
  SkillRegistry reg;
  for (auto& d : BuiltinSkills()) EXPECT_TRUE(reg.Register(d).ok());
  return reg;
}

// The parameters are in the order the cases read best, not in the field order of Assignment, which
// starts with the ID. A blank id leaves the assignment known by its position, which is why the
// cases can write "1" or "2" in after.
Assignment A(std::string role, std::string text, Strings after = {}, std::string id = "") {
  return {std::move(id), std::move(role), std::move(text), std::move(after)};
}

Strings Ids(const WorkflowPlan& p) {
  Strings out;
  for (const auto& n : p.Nodes) out.push_back(n.ID);
  return out;
}

TEST(Plan, ShapesAndNodes) {
  SkillRegistry reg = Builtins();
  struct Case {
    const char* name;
    PlanInput in;
    Strings ids;
    std::string shape;
  };
  // Stores the address of the local reg, so the inputs built here must not outlive this test body.
  auto in = [&](std::string goal, Strings hired, std::vector<Assignment> as = {}) {
    PlanInput p;
    p.Goal = std::move(goal);
    p.Hired = std::move(hired);
    p.Registry = &reg;
    p.Assignments = std::move(as);
    return p;
  };
  // The ids are blank, so "1" means the first assignment. One such link is enough to turn the
  // expected shape from parallel to staged, and the third node then waits for n1-ai_developer
  // alone.
  PlanInput staged = in("g", {"ai_developer"}, {A("ai_developer", "一"), A("ai_developer", "二"),
                                                 A("ai_developer", "三", {"1"})});
  // The first assignment waits for the second, so a reference may point forward in the list. Of
  // {"2", " ", "2"} the blank is dropped and the repeat merged, leaving the single dependency
  // n2-ai_developer.
  PlanInput repeat_only =
      in("g", {"ai_developer"}, {A("ai_developer", "一", {"2", " ", "2"}), A("ai_developer", "二")});
  // The odd capitals and padding are deliberate input: "AI_Lawyer" and " ai_lawyer " must both
  // come out as ai_lawyer in the node ids.
  PlanInput synth = in("g", {"ai_developer", "ai_lawyer"}, {A("ai_developer", "一"), A("AI_Lawyer", "二")});
  synth.Synthesis = A(" ai_lawyer ", " 合起来 ");
  synth.RequireApproval = true;
  const Case cases[] = {
      {"single from a keyword", in("修复登录接口", {"ai_developer"}), {"n1-ai_developer"}, "single"},
      {"fallback role with a skill", in("随便看看", {"ai_developer", "ai_lawyer"}), {"n1-ai_developer"}, "single"},
      {"three parallel", in("g", {"ai_developer"}, {A("ai_developer", "一"), A("ai_developer", "二"),
                                                    A("ai_developer", "三")}),
       {"n1-ai_developer", "n2-ai_developer", "n3-ai_developer", "join"}, "parallel+join"},
      {"staged", staged, {"n1-ai_developer", "n2-ai_developer", "n3-ai_developer", "join"}, "staged+join"},
      {"after with a blank entry and a repeat", repeat_only, {"n1-ai_developer", "n2-ai_developer", "join"},
       "staged+join"},
      {"synthesis and approval", synth, {"n1-ai_developer", "n2-ai_lawyer", "join", "synthesis-ai_lawyer", "approval"},
       "parallel+join+synthesis"},
  };
  for (const auto& c : cases) {
    auto p = Plan(c.in);
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().message();
    EXPECT_EQ(Ids(*p), c.ids) << c.name;
    EXPECT_EQ(p->Shape, c.shape) << c.name;
  }
  // The node order is fixed by the case above: 0 and 1 are work, 2 is the join, 3 the synthesis
  // and 4 the approval. The synthesis depends on the work nodes themselves and not on the join,
  // and the approval waits for the synthesis. The approval adds a node but no part to the shape
  // string.
  auto p = Plan(synth);
  EXPECT_EQ(p->Nodes[3].DependsOn, (Strings{"n1-ai_developer", "n2-ai_lawyer"}));
  EXPECT_EQ(p->Nodes[3].Text, "合起来");
  EXPECT_EQ(p->Nodes[4].DependsOn, Strings{"synthesis-ai_lawyer"});
  EXPECT_EQ(Plan(staged)->Nodes[2].DependsOn, Strings{"n1-ai_developer"});
  EXPECT_EQ(Plan(repeat_only)->Nodes[0].DependsOn, Strings{"n2-ai_developer"});
  testing::ExpectGolden("workflow_synthesis.json", base::WriteJsonIndentLine(ToJson(*p)));
  testing::ExpectGolden("workflow_synthesis.txt", p->Render());
}

TEST(Plan, RolesCandidatesAndSkills) {
  SkillRegistry reg = Builtins();
  // Both hiring orders must give the same answer, which shows that the goal text picks the role
  // here and not the position in Hired.
  for (const auto& hired : {Strings{"ai_sre", "ai_security_officer"}, Strings{"ai_security_officer", "ai_sre"}}) {
    PlanInput in;
    in.Goal = "做一次安全审查";
    in.Hired = hired;
    in.Registry = &reg;
    auto p = Plan(in);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->Nodes[0].EmployeeRole, "ai_security_officer");
    EXPECT_EQ(p->Candidates, Strings{"ai_security_officer"});
  }
  PlanInput in;
  in.Hired = {"ai_investment_analyst", "ai_developer"};
  in.Registry = &reg;
  in.Goal = "Check the PUBLIC BUG";  // "ic" inside public, BUG in capitals
  // The analyst is hired first but expected second, so candidates do not simply follow the hiring
  // order.
  EXPECT_EQ(Plan(in)->Candidates, (Strings{"ai_developer", "ai_investment_analyst"}));

  // With lawyer.review as the one registered skill, the developer hired first has nothing to work
  // with. The fallback must pass over that role and take the lawyer, whose node also asks for
  // human review.
  SkillRegistry legal_only;
  for (auto& d : BuiltinSkills()) {
    if (d.SkillID == "lawyer.review") {
      ASSERT_TRUE(legal_only.Register(d).ok());
    }
  }
  in.Registry = &legal_only;
  in.Hired = {"ai_developer", "ai_lawyer"};
  in.Goal = "整理一下";
  auto p = Plan(in);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Nodes[0].ID, "n1-ai_lawyer");
  EXPECT_TRUE(p->Nodes[0].HumanReview);
}

TEST(Plan, Refusals) {
  SkillRegistry reg = Builtins();
  struct Case {
    const char* name;
    std::vector<Assignment> as;
    std::optional<Assignment> synth;
    const char* kind;
    std::string text;
  };
  // Positions in the messages count from 1, as the after references do: the third assignment is
  // reported as 第 3 条. The padded " 一 " and " x " cases show that texts and ids are compared after
  // trimming, so padding does not hide a duplicate.
  const Case cases[] = {
      {"cycle", {A("ai_developer", "一", {"2"}), A("ai_developer", "二", {"1"})}, {}, kErrWorkflowCycle,
       "zovadu1: 工作流里有环 —— 那会让所有节点永远等下去: 经过 n1-ai_developer"},
      {"unknown after", {A("ai_developer", "一"), A("ai_developer", "二"), A("ai_developer", "三", {"4"})}, {},
       kErrUnknownAfter, "zovadu1: 分工的 after 引用了同一份请求里不存在的分工 id（第 3 条的 after 引用了 \"4\"）"},
      {"same text", {A("ai_developer", " 一 "), A("ai_developer", "一")}, {}, kErrDuplicateAssignmentText,
       "zovadu1: 两份分工的正文一模一样 —— 那不是拆解，是复制（第 2 条与 n1-ai_developer）"},
      {"same id", {A("ai_developer", "一", {}, "x"), A("ai_developer", "二", {}, " x ")}, {}, kErrDuplicateAssignmentID,
       "zovadu1: 两条分工用了同一个 id —— after 引用会指不清是哪一条（id \"x\"：第 2 条与 n1-ai_developer）"},
      {"no text", {A("ai_developer", "  ")}, {}, kErrAssignmentWithoutText,
       "zovadu1: 分工缺正文 —— 每一条必须写清「这一条要做的事」（第 1 条，角色 \"ai_developer\"）"},
      {"synthesis over one", {A("ai_developer", "一")}, A("ai_developer", "合"), kErrSynthesisNeedsTwoNodes,
       "zovadu1: 综合节点要等至少两条工作节点 —— 只有一条时它没有可综合的东西"},
      {"role not hired", {A("ai_developer", "一"), A("ai_sales", "二")}, {}, kErrNoMatchingSkill,
       "zovadu1: 这个目标没有匹配到任何员工技能：角色 \"ai_sales\" 在这个工作区里没有雇"},
  };
  for (const auto& c : cases) {
    PlanInput in;
    in.Goal = "g";
    in.Hired = {"ai_developer"};
    in.Registry = &reg;
    in.Assignments = c.as;
    in.Synthesis = c.synth;
    auto p = Plan(in);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_TRUE(p.error().Is(c.kind)) << c.name;
    EXPECT_EQ(p.error().message(), c.text) << c.name;
  }
  // A null Registry is an error value and not a crash, and it is reported ahead of the missing
  // roles. Once the registry is set, the empty Hired list gives the plain no-match message without
  // a role name.
  PlanInput none;
  none.Goal = "g";
  EXPECT_EQ(Plan(none).error().message(), "zovadu1: 编排缺少 Registry");
  none.Registry = &reg;
  EXPECT_EQ(Plan(none).error().message(), "zovadu1: 这个目标没有匹配到任何员工技能");

  PlanInput open;
  open.Goal = "g";
  open.Hired = {"ai_developer"};
  open.Registry = &reg;
  open.AllowUnassigned = true;
  // The same unhired role that is refused in the table above becomes a node when AllowUnassigned
  // is set. Its role is trimmed and lowercased, then written in front of the text so that whoever
  // picks the work up can see it.
  open.Assignments = {A("ai_developer", "一"), A(" AI_Sales ", "二")};
  auto p = Plan(open);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->Nodes[1].Unassigned);
  EXPECT_EQ(p->Nodes[1].Text, "角色：ai_sales\n二");
  EXPECT_NE(p->Render().find("  [work] n2-ai_sales  ai_sales（没雇这个角色，不指派：谁空闲谁接）\n        正文: 角色：ai_sales\n二\n"),
            std::string::npos)
      << p->Render();
}

TEST(WorkflowPlan, ValidateAndReadBack) {
  WorkflowPlan p;
  // Filled by position, so a new or moved field in WorkflowNode shifts these values. Node a
  // depends on b, which comes later in the list, and that is valid.
  p.Nodes = {{"a", "work", "", "", "", "", {"b"}, {}, {}, false, "", false},
             {"b", "work", "", "", "", "", {}, {}, {}, false, "", false}};
  EXPECT_TRUE(p.Validate().ok());
  p.Nodes[1].DependsOn = {"zz"};
  EXPECT_EQ(p.Validate().message(), "zovadu1: 节点 b 依赖一个不存在的节点 zz");
  // The dependency on zz is still in place, so the plan now has two faults; the expected message
  // shows that duplicate ids are reported before unknown dependencies.
  p.Nodes[1].ID = "a";
  EXPECT_EQ(p.Validate().message(), "zovadu1: 节点 id 重复：a");
  // A long chain from a gateway answer is checked without deep recursion.
  WorkflowPlan chain;
  for (int i = 0; i < 30000; ++i) {
    WorkflowNode n;
    n.ID = "n" + std::to_string(i);
    n.Kind = "work";
    if (i > 0) n.DependsOn = {"n" + std::to_string(i - 1)};
    chain.Nodes.push_back(n);
  }
  // Each node i waits for i-1, and this link from the first node to the last closes the chain into
  // one cycle of 30000 nodes.
  chain.Nodes[0].DependsOn = {"n29999"};
  EXPECT_TRUE(chain.Validate().Is(kErrWorkflowCycle));

  WorkflowPlan back;
  SkillRegistry reg = Builtins();
  PlanInput in;
  in.Goal = "g";
  in.Hired = {"ai_developer"};
  in.Registry = &reg;
  auto planned = Plan(in);
  ASSERT_TRUE(FromJson(ToJson(*planned), &back).ok());
  EXPECT_EQ(back.Render(), planned->Render());
}

}  // namespace
}  // namespace workforce
