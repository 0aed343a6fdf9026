/*
 * Checks the employee catalogue and what is derived from it: skill needs, manifests and provision
 * plans. The first tests hold the tables to each other and to the provisioning registry, so an
 * entry added on one side alone fails. The later ones run the derivations on fixed input, assert
 * the telling fields one by one and compare the whole JSON with a golden file. A change to a
 * template or skill therefore usually means updating the expected rows and the golden files
 * together.
 */
#include <gtest/gtest.h>

#include "provision/registry.h"
#include "workforce/manifest.h"
#include "workforce/provision_plan.h"
#include "workforce/skill_needs.h"
#include "workforce/templates.h"
#include "workforce/test_util.h"

namespace workforce {
namespace {

using Strings = std::vector<std::string>;

// Walks the catalogue in both directions: each skill of a template must have a requirement entry,
// and each requirement entry must be used by a template.
TEST(Templates, CatalogueLookupsAndTables) {
  const auto& all = EmployeeTemplates();
  ASSERT_EQ(all.size(), 11u);
  auto finance = TemplateByID("finance");
  ASSERT_TRUE(finance);
  EXPECT_TRUE(finance->Legacy);
  EXPECT_EQ(finance->Skills.size(), 4u);
  // Ids match exactly, letter case included; a miss gives an empty result, not a default template.
  EXPECT_FALSE(TemplateByID("Developer"));
  EXPECT_FALSE(TemplateByID(""));
  for (const auto& t : all) {
    EXPECT_EQ(t.DefaultPermissions,
              (std::map<std::string, bool>{{"read", true}, {"write", true}, {"exec", true}, {"web", false},
                                           {"push", false}, {"sysops", false}, {"danger", false}}))
        << t.ID;
    if (t.Legacy) {
      // A legacy template must point to an existing one and show the same name and role. The
      // ASSERT ends the test on null before the pointer is used.
      const EmployeeTemplate* alias = FindTemplate(t.AliasOf);
      ASSERT_NE(alias, nullptr) << t.ID;
      EXPECT_EQ(alias->Name, t.Name);
      EXPECT_EQ(alias->Role, t.Role);
    }
    // Every listed skill has both table entries; labels agree across templates.
    for (const auto& s : t.Skills) {
      EXPECT_TRUE(RequirementFor(s.ID)) << s.ID;
      // Compares each skill with every template, its own included, so one id can never appear
      // under two labels.
      for (const auto& other : all) {
        for (const auto& o : other.Skills) {
          if (o.ID == s.ID) {
            EXPECT_EQ(o.Label, s.Label) << s.ID;
          }
        }
      }
    }
  }
  // And every table entry is listed by some template.
  for (const auto& id : RequirementSkillIDs()) {
    bool listed = false;
    for (const auto& t : all) {
      for (const auto& s : t.Skills) listed = listed || s.ID == id;
    }
    EXPECT_TRUE(listed) << id;
  }
  // A fixed count catches a skill that is added or dropped consistently on both sides, which the
  // two loops above would let pass.
  EXPECT_EQ(RequirementSkillIDs().size(), 51u);

  auto ids = [](const std::vector<AcceptanceTest>& tests) {
    Strings out;
    for (const auto& t : tests) out.push_back(t.ID);
    return out;
  };
  // Order matters: the role's own test comes first, then the one it shares with "finance".
  EXPECT_EQ(ids(AcceptanceTestsFor("investment_analyst")), (Strings{"inv.memo_from_filing", "fin.model_from_sheet"}));
  EXPECT_EQ(ids(AcceptanceTestsFor("finance")), Strings{"fin.model_from_sheet"});
  EXPECT_EQ(AcceptanceTestsFor("sales")[0].NeedsPerms, (Strings{"read", "write"}));
  EXPECT_TRUE(AcceptanceTestsFor("assistant")[0].NeedsEnv.empty());
  EXPECT_TRUE(AcceptanceTestsFor("nobody").empty());
  EXPECT_TRUE(DomainSourcesFor("developer").empty());
  EXPECT_EQ(DomainSourcesFor("sales").size(), 2u);
  EXPECT_EQ(DomainSourcesFor("sales")[1].Name, "企业数据库");
}

// Checks how the needs of several skills fold into one answer. For web access the strongest need
// wins, "required" over "optional" over "none", and an unknown skill or an empty list gives
// "none".
TEST(SkillNeeds, Folds) {
  EXPECT_EQ(WebModeForSkills({"investment_report"}), "optional");
  EXPECT_EQ(WebModeForSkills({"investment_report", "company_research"}), "required");
  EXPECT_EQ(WebModeForSkills({"pdf_analysis"}), "none");
  EXPECT_EQ(WebModeForSkills({"unknown"}), "none");
  EXPECT_EQ(WebModeForSkills({}), "none");
  // The union comes out in a fixed permission order, with "read" and "exec" ahead of "push" and
  // "sysops".
  EXPECT_EQ(RequiredPermsForSkills({"deployment", "pdf_analysis"}), (Strings{"read", "exec", "push", "sysops"}));
  EXPECT_EQ(RequiredToolsForSkills({"web_research", "api_verification"}), (Strings{"WebFetch", "WebSearch"}));
  EXPECT_TRUE(RequiredToolsForSkills({"pdf_analysis"}).empty());

  // Needs are merged by tool, so the two skills yield one entry each for pandoc and pdftotext.
  auto merged = EnvNeedsForSkills({"document_summary", "document_compare"});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].Tool, "pandoc");
  EXPECT_TRUE(merged[0].Required);
  EXPECT_EQ(merged[1].Tool, "pdftotext");
  auto tb = EnvNeedsForSkills({"testing", "build_test"});
  ASSERT_EQ(tb.size(), 2u);
  EXPECT_EQ(tb[0].Tool, "git");
  // When skills share a tool, their reasons are kept, each prefixed with its skill id and joined
  // by "；" in the order the skills were given.
  EXPECT_EQ(tb[0].Why, "testing：跑测试前要知道改了什么；build_test：跑 build/test 前要知道改了什么");
  EXPECT_FALSE(tb[1].Required);
  EXPECT_TRUE(EnvNeedsForSkills({"ticket_triage"}).empty());
  // Every tool named is a tool of the provisioning registry, in its category.
  for (const auto& id : RequirementSkillIDs()) {
    for (const auto& n : EnvNeedsForSkill(id)) {
      EXPECT_EQ(provision::EnvRegistry().count(n.Tool), 1u) << n.Tool;
      auto cats = provision::ToolCategories().find(n.Tool);
      ASSERT_NE(cats, provision::ToolCategories().end()) << n.Tool;
      // The category must be among those the registry lists for the tool; one tool may have
      // several.
      EXPECT_NE(std::find(cats->second.begin(), cats->second.end(), n.Category), cats->second.end()) << n.Tool;
      EXPECT_TRUE(n.MinVersion.empty());
    }
  }
}

TEST(Manifests, WhatTheCatalogueYields) {
  // Rows are filled by position, and four of the columns are string lists, so keep the order
  // required, optional, perms, then web, tools, actions.
  struct Case {
    const char* id;
    Strings required, optional, perms;
    const char* web;
    Strings tools, actions;
  };
  // Expected exactly in the rows whose web mode is "required"; those rows also list the "web"
  // permission.
  const Strings kWeb = {"WebFetch", "WebSearch"};
  // Comparisons are order-sensitive. Tool names are listed alphabetically, permissions in the
  // order read, write, exec, web, push, sysops.
  const Case cases[] = {
      {"developer", {"curl", "docker", "git"}, {"node", "ssh"}, {"read", "write", "exec", "web", "push", "sysops"},
       "required", kWeb, {"execute", "diff", "result", "logs"}},
      {"researcher", {"curl", "pdftotext"}, {"pandoc"}, {"read", "write", "exec", "web"}, "required", kWeb,
       {"execute", "result"}},
      {"security", {"curl", "docker", "git", "nginx"}, {"psql"}, {"read", "write", "exec", "web", "sysops"}, "required",
       kWeb, {"result", "diff"}},
      {"finance", {"py_openpyxl", "py_pandas"}, {}, {"read", "write", "exec"}, "none", {}, {"execute", "result"}},
      {"assistant", {}, {"pandoc"}, {"read", "write", "exec"}, "none", {}, {"result"}},
      {"lawyer", {"pandoc", "pdftotext"}, {}, {"read", "write", "exec"}, "none", {}, {"result"}},
      {"sales", {"curl"}, {"pandoc"}, {"read", "write", "exec", "web"}, "required", kWeb, {"result"}},
      {"customer_service", {}, {}, {"read", "write"}, "none", {}, {"result"}},
      {"investment_analyst", {"curl", "pdftotext", "py_openpyxl", "py_pandas"}, {"pandoc"},
       {"read", "write", "exec", "web"}, "required", kWeb, {"execute", "result"}},
      {"sre", {"curl", "docker", "git", "nginx"}, {"psql"}, {"read", "write", "exec", "web", "sysops"}, "required",
       kWeb, {"execute", "diff", "result", "logs"}},
      {"fullstack", {"curl", "docker", "git"}, {"node", "ssh"}, {"read", "write", "exec", "web", "push", "sysops"},
       "required", kWeb, {"execute", "diff", "result", "logs"}},
  };
  // Collects every manifest under its template id, so that a single golden file covers fields the
  // rows do not name.
  base::Json all = base::Json::object();
  for (const auto& c : cases) {
    auto m = EmployeeManifestByTemplate(c.id);
    ASSERT_TRUE(m) << c.id;
    EXPECT_EQ(m->RequiredToolNames(), c.required) << c.id;
    EXPECT_EQ(m->OptionalToolNames(), c.optional) << c.id;
    EXPECT_EQ(m->RequiredPermissions, c.perms) << c.id;
    EXPECT_EQ(m->WebMode, c.web) << c.id;
    EXPECT_EQ(m->RequiredTools, c.tools) << c.id;
    EXPECT_EQ(m->RequiredCapabilities, c.actions) << c.id;
    EXPECT_EQ(m->RuntimeRequirements.MinEligible, 1);
    EXPECT_EQ(m->WorkspaceScope.Mode, "single_workspace");
    all[c.id] = ToJson(*m);
  }
  EXPECT_FALSE(EmployeeManifestByTemplate("nobody"));
  // The manifest keeps the template's own role key; it is not folded onto the investment role the
  // way CanonicalRoleKey would do it.
  EXPECT_EQ(EmployeeManifestByTemplate("finance")->Identity.RoleKey, "ai_finance_analyst");
  // A manifest writes an empty requirement list as [], whereas an empty list in a provision plan
  // is written as null, as the unprobed test below shows.
  EXPECT_TRUE(all["customer_service"]["required_environment"].is_array());
  EXPECT_TRUE(all["customer_service"]["required_environment"].empty());
  testing::ExpectGolden("manifests.json", base::WriteJsonIndentLine(all));
}

provision::EnvStatus St(std::string name, std::string state, std::string why = "") {
  provision::EnvStatus s;
  s.Name = std::move(name);
  s.State = std::move(state);
  s.Why = std::move(why);
  return s;
}

// Returns the first item for the tool, or null. The pointer leads into the given list, so the plan
// must outlive it and stay unchanged meanwhile.
const ProvisionItem* Find(const std::vector<ProvisionItem>& items, const std::string& tool) {
  for (const auto& i : items) {
    if (i.Tool == tool) return &i;
  }
  return nullptr;
}

// Each employee exercises one rule: a normal one, one with neither name nor workspace, an unknown
// template, a disabled one and one bound to another workspace. The probe results send curl, docker
// and git to three different lists.
TEST(ProvisionPlan, DeveloperOnAMachine) {
  std::map<std::string, provision::EnvStatus> st = {
      {"git", St("git", "ENV_READY")},
      {"curl", St("curl", "ENV_BOOTSTRAPPABLE_USERSPACE")},
      {"docker", St("docker", "ENV_REQUIRES_SYSTEM_CHANGE", "需要管理员装 docker")},
      {"go", St("go", "ENV_AVAILABLE_MANAGED_RUNTIME")},
  };
  // The fields are template id, name, workspace and enabled flag. The empty workspace of
  // "fullstack" still counts for "ws-1", and its empty name is replaced by the template's title in
  // NeededBy.
  std::vector<RegisteredEmployee> emps = {{"developer", "小张", "ws-1", true},
                                          {"fullstack", "", "", true},
                                          {"nobody", "幽灵", "ws-1", true},
                                          {"lawyer", "老李", "ws-1", false},
                                          {"sales", "小王", "0123456789abcdef", true}};
  ProvisionPlan p = BuildProvisionPlan("ws-1", emps, true, st);
  ASSERT_EQ(p.AutoFix.size(), 1u);
  EXPECT_EQ(p.AutoFix[0].Tool, "curl");
  EXPECT_EQ(p.AutoFix[0].NeededBy, (Strings{"小张", "AI Full-Stack Engineer"}));
  EXPECT_EQ(p.AutoFix[0].Why,
            "必需 · 研究 / 网络 · 用户级可自动装（不需要管理员）· 需要它的是 [小张 AI Full-Stack Engineer]");
  EXPECT_EQ(p.AutoFix[0].Skills, (Strings{"api_verification"}));
  ASSERT_EQ(p.NeedsUser.size(), 1u);
  EXPECT_EQ(p.NeedsUser[0].Why, "要提权 —— 批 sysops 后由执行体自动装（不影响接单）。需要管理员装 docker");
  const ProvisionItem* python = Find(p.Blocked, "python");  // a base tool with no probe result
  ASSERT_NE(python, nullptr);
  EXPECT_EQ(python->State, "");
  EXPECT_TRUE(python->Base);
  EXPECT_EQ(Find(p.Excluded, "git")->Why, "已经能用了（ENV_READY）—— 不装一个用户已经有的东西");
  EXPECT_EQ(Find(p.Excluded, "(nobody)")->Why, "查不到这个模板 —— 库里有一个界面画不出来的员工，先修那个");
  // An employee who is skipped as a whole gets a single placeholder item in place of one per tool;
  // the text in brackets stands where a tool name would.
  EXPECT_EQ(Find(p.Excluded, "(lawyer 的全部需求)")->Why, "这个员工停用中 —— 未启用的员工不触发任何安装");
  // The reason shows only the first eight characters of the other workspace's id:
  // "0123456789abcdef" becomes "01234567".
  EXPECT_EQ(Find(p.Excluded, "(sales 的全部需求)")->Why,
            "他绑在别的工作区（01234567）—— 当前工作区的补齐不替别的工作区装东西");
  EXPECT_EQ(Find(p.Excluded, "node")->NeededBy, Strings{"小张"});  // optional for him, not re-listed
  // The lawyer does require pandoc, but he is disabled, so his needs do not count.
  EXPECT_EQ(Find(p.Excluded, "pandoc")->Why,
            "当前工作区里没有任何一个已注册员工把它列为 Required —— 按需补齐，不预装");
  // Starting at 1 keeps the loop valid for an empty list, and equal neighbours are allowed.
  for (size_t i = 1; i < p.Excluded.size(); ++i) EXPECT_LE(p.Excluded[i - 1].Tool, p.Excluded[i].Tool);
  EXPECT_EQ(p.Requirements().size(), 1u);
  EXPECT_TRUE(p.Requirements()[0].Required);
  testing::ExpectGolden("provision_plan_developer.json", base::WriteJsonIndentLine(ToJson(p)));
}

// Covers the two extremes: an employee on a machine that was never probed, and a probed machine
// with no employees.
TEST(ProvisionPlan, UnprobedAndEmpty) {
  ProvisionPlan p = BuildProvisionPlan("ws-1", {{"developer", "小张", "", true}}, false, {});
  base::Json j = ToJson(p);
  EXPECT_TRUE(j["auto_fix"].is_null());
  EXPECT_TRUE(j["needs_user"].is_null());
  EXPECT_TRUE(j["blocked"].is_null());
  EXPECT_NE(p.Why.find("。⚠️ 这台机器没跑过 probe —— 整份计划 UNVERIFIED，一条都不装"), std::string::npos);
  // Without a probe even a required tool is only excluded, since nothing is known about its state.
  EXPECT_EQ(Find(p.Excluded, "curl")->Why, "还不知道这台机器上有没有它 —— 先 probe，再谈装");
  testing::ExpectGolden("provision_plan_unprobed.json", base::WriteJsonIndentLine(j));

  ProvisionPlan empty = BuildProvisionPlan("ws-1", {}, true, {{"go", St("go", "ENV_READY")}});
  EXPECT_EQ(Find(empty.Excluded, "go")->NeededBy, Strings{"MarrowBay Base（机器级，与雇了谁无关）"});
  EXPECT_EQ(empty.Blocked.size(), 1u);  // python: a base tool the probe did not cover
  // Together with the single blocked item this accounts for the size of the registry: with no
  // employees, everything but python ends up excluded.
  EXPECT_EQ(empty.Excluded.size(), provision::EnvRegistry().size() - 1);

  ProvisionPlan two;
  // Listed out of order on purpose: AutoFixTools has to return the names sorted.
  two.AutoFix = {{"pdftotext", "", "auto_fix", "", {}, true, "", false, {}},
                 {"curl", "", "auto_fix", "", {}, true, "", false, {}}};
  EXPECT_EQ(two.AutoFixTools(), (Strings{"curl", "pdftotext"}));
  // The key does not depend on the order of the tools: they are sorted and joined by commas,
  // followed by the exec and web flags as 1 or 0. A permission missing from the map counts as 0,
  // as the empty call below shows.
  EXPECT_EQ(ProvisionPlanKey({"pandoc", "curl"}, {{"exec", true}, {"web", false}}), "curl,pandoc|exec=1,web=0");
  EXPECT_EQ(ProvisionPlanKey({}, {}), "|exec=0,web=0");
}

}  // namespace
}  // namespace workforce
