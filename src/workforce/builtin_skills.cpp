/*
 * Builds the skill contracts and resolves free text to role keys. Each contract goes through
 * EmployeeSkill, which fixes the shared fields and takes the rest from a SkillArgs, and
 * BuiltinSkills returns them in a new vector. The role tables are function-local statics, built on
 * first use and then shared. RoleKeyOf turns an id or title into a role key, and CanonicalRoleKey
 * folds merged roles; the two are separate steps, so a caller who wants a merged role from a title
 * needs both, in that order.
 */
#include "workforce/builtin_skills.h"

#include <map>

#include "workforce/text.h"

namespace workforce {
namespace {

using Strings = std::vector<std::string>;

// The last three arguments are all strings, so swapping version, scope and hint would still
// compile. An empty version or hint leaves that field blank.
EnvironmentRequirement Need(std::string name, bool required, std::string min_version, std::string scope,
                            std::string hint) {
  EnvironmentRequirement r;
  r.Name = std::move(name);
  r.MinVersion = std::move(min_version);
  r.Required = required;
  r.BootstrapHint = std::move(hint);
  r.Scope = std::move(scope);
  return r;
}

// Filled by position in the calls below, so the member order is part of every call. Capabilities,
// perms, artifacts and validators share one type: exchanging two of them compiles and silently
// changes the contract.
struct SkillArgs {
  std::string id;
  std::string name;
  std::string role;
  Strings capabilities;
  Strings perms;
  std::vector<EnvironmentRequirement> env;
  Strings artifacts;
  Strings validators;
  bool review = false;
  std::string scenario;
};

// The one builder of every built-in: shared fields fixed, the rest from args.
SkillDefinition EmployeeSkill(SkillArgs a) {
  SkillDefinition d;
  d.SkillID = std::move(a.id);
  d.Name = std::move(a.name);
  d.Version = "1.0.0";
  d.SchemaVersion = 1;
  d.EmployeeRoles = {std::move(a.role)};
  d.Capabilities = std::move(a.capabilities);
  // The default for a role's main skill; a further skill for the same role has to clear it after
  // the call, as the Android one does.
  d.Primary = true;
  d.ContextRequirements = {"task", "workspace", "verified_facts", "failed_attempts"};
  d.ExecutionRequirements = {"workspace_dir"};
  d.PermissionRequirements = std::move(a.perms);
  d.EnvironmentRequirements = std::move(a.env);
  // Each artifact name fills the first two fields of its contract. The same list becomes
  // RequiredArtifacts below, so contracts and delivery rules cannot drift apart.
  for (const auto& kind : a.artifacts) d.ArtifactContracts.push_back({kind, kind, true, ""});
  d.Delivery.RequiredArtifacts = a.artifacts;
  // Copied here because the list is needed twice. The move into ValidatorRequirements must stay
  // after this line, or the delivery rules would be filled from a moved-from list.
  d.Delivery.RequiredValidators = a.validators;
  d.Delivery.MinEvidenceLevel = kEvidenceYes;
  d.Delivery.HumanReview = a.review;
  d.ValidatorRequirements = std::move(a.validators);
  d.Tests.RequiredSuites = {"foundation"};
  d.GoldenScenarios = {std::move(a.scenario)};
  d.Status = kStatusActive;
  return d;
}

// Built where a skill is made, not at every start of the program.
Strings RWX() { return {"read", "write", "exec"}; }
// For skills that do not run anything. In the list below "exec" is granted exactly to those whose
// capabilities include "execute", so change the two together.
Strings RW() { return {"read", "write"}; }
Strings FullCaps() { return {"execute", "diff", "result", "logs"}; }
// Used by the skills that deliver code. "build_check" appears in every built-in's validators,
// whether from these helpers or from a list written in place.
Strings DevValidators() { return {"build_check", "test_check", "diff_exists"}; }
Strings TextValidators() { return {"build_check", "content_present", "no_placeholder"}; }

// Second skill of the role "ai_developer". It goes through the common builder first and is then
// adjusted, since SkillArgs has no slot for Primary or DomainCapabilities.
SkillDefinition AndroidDeveloperSkill() {
  SkillDefinition d = EmployeeSkill({"developer.android", "AI Full-Stack Engineer · Android 交付", "ai_developer",
                                     FullCaps(), RWX(),
                                     {Need("java", true, "17", "HOST", "brew install openjdk@17"),
                                      Need("android_sdk", true, "", "HOST",
                                           "brew install --cask android-commandlinetools"),
                                      Need("go", false, "", "MANAGED_RUNTIME", "")},
                                     {"apk", "report"}, DevValidators(), false,
                                     "从零搭一个能 build/install/launch/navigate 的 Android 骨架"});
  // "developer.fullstack" is the primary skill for this role; leaving the builder's default would
  // give the role two primaries.
  d.Primary = false;
  d.DomainCapabilities = {"android", "kotlin", "gradle", "jetpack_compose", "emulator", "apk_artifact", "ui_test"};
  return d;
}

}  // namespace

// Each of the eleven roles used here has exactly one primary skill, and each is also a value in
// ShortKeys. A skill with a new role needs an entry there too, or RoleKeyOf will not recognise the
// role key.
std::vector<SkillDefinition> BuiltinSkills() {
  std::vector<SkillDefinition> out;
  out.push_back(EmployeeSkill({"developer.fullstack", "AI Full-Stack Engineer · 全栈交付", "ai_developer", FullCaps(),
                               RWX(),
                               {Need("go", true, "", "MANAGED_RUNTIME", "brew install go"),
                                Need("node", false, "", "MANAGED_RUNTIME", "brew install node"),
                                Need("mysql", false, "", "CONTAINER", ""),
                                Need("python", false, "", "MANAGED_RUNTIME", "brew install python")},
                               {"diff"}, DevValidators(), false, "修一个真 bug 并让测试从红变绿"}));
  out.push_back(AndroidDeveloperSkill());
  out.push_back(EmployeeSkill({"researcher.report", "AI Deep Researcher · 研究报告", "ai_researcher",
                               {"execute", "result"}, RWX(), {}, {"report"}, {"build_check", "report_exists"}, false,
                               "产出一份带引用的行业报告"}));
  // An empty environment list means the skill asks for no tool. The `true` before the scenario
  // demands human review of the delivery.
  out.push_back(EmployeeSkill({"security.review", "AI DevOps & Security Engineer · 安全审查", "ai_security_officer",
                               {"result", "diff"}, RW(), {}, {"security_findings"}, {"build_check"}, true,
                               "对一次真实 diff 给出可复现的高危结论"}));
  // Its display name carries the same title as "investment.memo" but its role differs, so the
  // title alone does not tell the two skills apart.
  out.push_back(EmployeeSkill({"finance.analysis", "AI Investment Analyst · 财务分析", "ai_finance_analyst",
                               {"execute", "result"}, RWX(),
                               {Need("python", false, "", "MANAGED_RUNTIME", "brew install python")},
                               {"financial_model", "analysis_brief"}, TextValidators(), true,
                               "从一份原始报表产出可核对的模型"}));
  out.push_back(EmployeeSkill({"assistant.actionbrief", "AI Assistant · 行动简报", "ai_executive_assistant", {"result"},
                               RW(), {}, {"action_brief"}, TextValidators(), false, "把一堆散信息收敛成可执行的下一步"}));
  out.push_back(EmployeeSkill({"lawyer.review", "AI Lawyer · 法务审阅", "ai_lawyer", {"result"}, RW(), {},
                               {"legal_review"}, TextValidators(), true, "对一份合同给出逐条风险与修改建议"}));
  out.push_back(EmployeeSkill({"sales.pipeline", "AI Sales · 销售推进", "ai_sales", {"result"}, RW(), {},
                               {"outreach_plan"}, {"build_check", "content_present"}, false,
                               "产出一份可直接发出的跟进计划"}));
  out.push_back(EmployeeSkill({"support.resolution", "AI Customer Service · 客服解决", "ai_customer_service",
                               {"result"}, RW(), {}, {"resolution_note"}, {"build_check", "content_present"}, false,
                               "判断一条工单该自助解决还是升级"}));
  out.push_back(EmployeeSkill({"investment.memo", "AI Investment Analyst · 投资备忘", "ai_investment_analyst",
                               {"execute", "result"}, RWX(), {}, {"ic_memo"}, TextValidators(), true,
                               "产出一份可进 IC 的备忘"}));
  out.push_back(EmployeeSkill({"sre.ops", "AI DevOps & Security Engineer · 运维交付", "ai_sre", FullCaps(), RWX(),
                               {Need("docker", false, "", "HOST", ""), Need("nginx", false, "", "HOST", "")},
                               {"ops_report"}, TextValidators(), true,
                               "看清一台机器的进程与端口，改一处 nginx 配置并 reload，留下回滚点"}));
  // Differs from "developer.fullstack" in its role and in its environment: go is optional here and
  // required there, and docker is added.
  out.push_back(EmployeeSkill({"fullstack.delivery", "AI Full-Stack Engineer · 全栈交付", "ai_fullstack_developer",
                               FullCaps(), RWX(),
                               {Need("node", false, "", "MANAGED_RUNTIME", "brew install node"),
                                Need("python", false, "", "MANAGED_RUNTIME", "brew install python"),
                                Need("go", false, "", "MANAGED_RUNTIME", "brew install go"),
                                Need("docker", false, "", "HOST", "")},
                               {"diff"}, DevValidators(), false,
                               "装依赖、改代码、build/test 全绿、起本地服务并 curl 验证一个接口"}));
  return out;
}

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

// Maps template ids to role keys. Its values also serve as the list of known role keys, which
// RoleKeyOf scans when no table has the text as a key.
const Table& ShortKeys() {
  static const Table t = {{"developer", "ai_developer"},
                          {"researcher", "ai_researcher"},
                          {"security", "ai_security_officer"},
                          {"finance", "ai_finance_analyst"},
                          {"assistant", "ai_executive_assistant"},
                          {"lawyer", "ai_lawyer"},
                          {"sales", "ai_sales"},
                          {"customer_service", "ai_customer_service"},
                          {"investment_analyst", "ai_investment_analyst"},
                          {"sre", "ai_sre"},
                          {"fullstack", "ai_fullstack_developer"}};
  return t;
}

// Keys must be written in lower case, because lookups use trimmed, lower-cased text and a capital
// letter here would never match. Where two roles share a title, it leads to the role that
// MergedRoles folds onto: "ai investment analyst" gives "ai_investment_analyst", not the finance
// role.
const Table& CurrentTitles() {
  static const Table t = {{"ai full-stack engineer", "ai_developer"},
                          {"ai deep researcher", "ai_researcher"},
                          {"ai devops & security engineer", "ai_security_officer"},
                          {"ai investment analyst", "ai_investment_analyst"},
                          {"ai assistant", "ai_executive_assistant"},
                          {"ai lawyer", "ai_lawyer"},
                          {"ai sales", "ai_sales"},
                          {"ai customer service", "ai_customer_service"}};
  return t;
}

// These give the role as it stands before merging: "ai sre" yields "ai_sre", and only
// CanonicalRoleKey turns that into "ai_security_officer".
const Table& OlderTitles() {
  static const Table t = {{"ai developer", "ai_developer"},
                          {"ai researcher", "ai_researcher"},
                          {"ai security officer", "ai_security_officer"},
                          {"ai finance analyst", "ai_finance_analyst"},
                          {"ai executive assistant", "ai_executive_assistant"},
                          {"ai sre / devops", "ai_sre"},
                          {"ai sre", "ai_sre"},
                          {"ai full-stack developer", "ai_fullstack_developer"}};
  return t;
}

// No target is itself a key, so one lookup is enough. Adding a chain of merges would break that,
// as CanonicalRoleKey does not repeat the lookup.
const Table& MergedRoles() {
  static const Table t = {{"ai_finance_analyst", "ai_investment_analyst"},
                          {"ai_sre", "ai_security_officer"},
                          {"ai_fullstack_developer", "ai_developer"}};
  return t;
}

}  // namespace

// Tries the three tables in turn, then the role keys themselves. " AI SRE / DevOps " becomes "ai
// sre / devops" and is found among the older titles as "ai_sre". No key occurs in two tables, so
// the search order does not affect the result; a repeated key would make it matter.
std::string RoleKeyOf(std::string_view text) {
  std::string key = TrimLower(text);
  if (key.empty()) return "";
  for (const Table* t : {&ShortKeys(), &CurrentTitles(), &OlderTitles()}) {
    auto it = t->find(key);
    if (it != t->end()) return it->second;
  }
  // The text may already be a role key, such as "ai_sales", which is a value and not a key in the
  // tables; it is then returned unchanged.
  for (const auto& [k, role] : ShortKeys()) {
    if (role == key) return key;
  }
  return "";
}

// Knows role keys only, not ids or titles: "finance" comes back as "finance", while
// "ai_finance_analyst" becomes "ai_investment_analyst". Unknown text is returned rather than an
// empty string, so the result does not prove that the role exists.
std::string CanonicalRoleKey(std::string_view text) {
  std::string key = TrimLower(text);
  auto it = MergedRoles().find(key);
  return it == MergedRoles().end() ? key : it->second;
}

}  // namespace workforce
