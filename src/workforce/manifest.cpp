/*
 * Derives an employee's manifest from its template and turns it into JSON. The template's id
 * selects the runtime actions, acceptance tests and domain sources, while its skill ids select
 * tools, environment needs and web mode; permissions draw on both. Nothing is cached, so each
 * build reflects the tables as they stand. Lookup by id goes through the catalogue first and then
 * the same builder, and the JSON writer only reads the finished manifest.
 */
#include "workforce/manifest.h"

#include <algorithm>
#include <set>

#include "base/json_record.h"
#include "vocab/perm.h"
#include "workforce/builtin_skills.h"

namespace workforce {

// An id outside the listed groups gets just "result", so a new template that must execute work has
// to be added here.
std::vector<std::string> EmployeeRuntimeActions(std::string_view id) {
  if (id == "developer" || id == "fullstack" || id == "sre") return {"execute", "diff", "result", "logs"};
  if (id == "researcher" || id == "finance" || id == "investment_analyst") return {"execute", "result"};
  if (id == "security") return {"result", "diff"};
  return {"result"};
}

WorkspaceScopeSpec DefaultWorkspaceScope() {
  return {"single_workspace", false, true,
          "注册成功 ≠ 拿到机器上所有 Workspace。执行上下文是 Employee + Task + Workspace + Permission Contract + "
          "Runtime 这一整组，少了 Workspace 这一格，「他在哪工作」就只能靠他绑的那台设备顺带决定"};
}

namespace {

// Merges the tiers the skills need with those the acceptance tests need. The set removes
// duplicates: "read" asked for by a skill and by a test appears once.
std::vector<std::string> RequiredPermsForEmployee(std::string_view id, const std::vector<std::string>& skills) {
  std::set<std::string> need;
  for (const auto& tier : RequiredPermsForSkills(skills)) need.insert(tier);
  for (const auto& test : AcceptanceTestsFor(id)) {
    need.insert(test.NeedsPerms.begin(), test.NeedsPerms.end());
    // A test that needs something in the environment also requires "exec", even if its own
    // permission list does not name it.
    if (!test.NeedsEnv.empty()) need.insert("exec");
  }
  std::vector<std::string> out;
  // Walking the vocabulary gives its fixed order instead of the set's alphabetical one. A tier the
  // vocabulary does not know is dropped here.
  for (const auto& tier : vocab::AllPermKeys()) {
    if (need.count(tier.str()) != 0) out.push_back(tier.str());
  }
  return out;
}

// Sorting makes the result independent of table order; a tool listed twice stays twice.
std::vector<std::string> ToolNames(const std::vector<SkillEnvNeed>& env, bool required) {
  std::vector<std::string> out;
  for (const auto& n : env) {
    if (n.Required == required) out.push_back(n.Tool);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Both methods split the same list by its Required flag, so an entry lands in exactly one of the
// two results.
std::vector<std::string> EmployeeManifest::RequiredToolNames() const { return ToolNames(RequiredEnvironment, true); }
std::vector<std::string> EmployeeManifest::OptionalToolNames() const { return ToolNames(RequiredEnvironment, false); }

EmployeeManifest BuildEmployeeManifest(const EmployeeTemplate& t) {
  EmployeeManifest m;
  m.Identity = {t.ID, RoleKeyOf(t.ID), t.Name, t.Role, t.Description};
  for (const auto& s : t.Skills) {
    EmployeeSkillDecl d;
    d.ID = s.ID;
    d.Label = s.Label;
    // A skill with no requirement entry is still declared, with Registered left false and no
    // permissions, tools or reason. Its environment needs come from a separate lookup and are
    // filled either way.
    if (auto req = RequirementFor(s.ID)) {
      d.Perms = req->Perms;
      d.Tools = req->Tools;
      d.Why = req->Why;
      d.Registered = true;
    }
    d.Env = EnvNeedsForSkill(s.ID);
    m.Skills.push_back(std::move(d));
  }
  const auto ids = t.SkillIDs();
  // The same call fills the runtime actions below, so the two lists agree; change both together.
  m.RequiredCapabilities = EmployeeRuntimeActions(t.ID);
  m.RequiredEnvironment = EnvNeedsForSkills(ids);
  m.RequiredPermissions = RequiredPermsForEmployee(t.ID, ids);
  m.WebMode = WebModeForSkills(ids);
  m.RequiredTools = RequiredToolsForSkills(ids);
  m.RuntimeRequirements.Actions = EmployeeRuntimeActions(t.ID);
  // One eligible runtime is enough. The recommended ones are copied from the template as a
  // suggestion, and Pinned stays empty.
  m.RuntimeRequirements.MinEligible = 1;
  m.RuntimeRequirements.Recommended = t.Runtimes;
  m.RuntimeRequirements.Why =
      "Runtime 是可调度的执行资源，不是员工身份。这里只要求「具备这些动作能力」，不要求是哪一家 —— 换一家 "
      "Runtime，他仍然是同一个员工";
  m.WorkspaceScope = DefaultWorkspaceScope();
  m.AcceptanceTests = AcceptanceTestsFor(t.ID);
  m.DomainSources = DomainSourcesFor(t.ID);
  m.DefaultPermissions = t.DefaultPermissions;
  return m;
}

std::optional<EmployeeManifest> EmployeeManifestByTemplate(std::string_view id) {
  const EmployeeTemplate* t = FindTemplate(id);
  // An unknown id ends here, before the builder dereferences the template.
  if (t == nullptr) return std::nullopt;
  return BuildEmployeeManifest(*t);
}

base::Json ToJson(const EmployeeManifest& m) {
  // ToJson is overloaded, so a lambda fixes which version the list writer calls for each need.
  auto needJson = [](const SkillEnvNeed& n) { return ToJson(n); };
  base::JsonOut id;
  id.Str("template_id", m.Identity.TemplateID);
  id.Str("role_key", m.Identity.RoleKey);
  id.Str("display_name", m.Identity.DisplayName);
  id.Str("role", m.Identity.Role);
  id.Str("description", m.Identity.Description);

  base::JsonOut rt;
  rt.StrList("actions", m.RuntimeRequirements.Actions);
  rt.Int("min_eligible", m.RuntimeRequirements.MinEligible);
  rt.StrList("recommended", m.RuntimeRequirements.Recommended, true);
  rt.Str("pinned", m.RuntimeRequirements.Pinned, true);
  rt.Str("why", m.RuntimeRequirements.Why);

  base::JsonOut ws;
  ws.Str("mode", m.WorkspaceScope.Mode);
  ws.Bool("cross_workspace", m.WorkspaceScope.CrossWorkspace);
  ws.Bool("bound_at_registration", m.WorkspaceScope.BoundAtRegistration);
  ws.Str("why", m.WorkspaceScope.Why);

  base::JsonOut out;
  out.Raw("identity", id.take());
  out.List("skills", m.Skills, [&](const EmployeeSkillDecl& d) {
    base::JsonOut s;
    s.Str("id", d.ID);
    s.Str("label", d.Label);
    s.StrList("perms", d.Perms);
    s.StrList("tools", d.Tools, true);
    s.List("env", d.Env, needJson, true);
    s.Str("why", d.Why);
    s.Bool("registered", d.Registered);
    return s.take();
  });
  out.StrList("required_capabilities", m.RequiredCapabilities);
  {
    // Starting from an explicit array makes an employee without needs produce an empty array, not
    // null.
    base::Json env = base::Json::array();
    for (const auto& n : m.RequiredEnvironment) env.push_back(ToJson(n));
    out.Raw("required_environment", std::move(env));
  }
  out.StrList("required_permissions", m.RequiredPermissions);
  out.Str("web_mode", m.WebMode);
  out.StrList("required_tools", m.RequiredTools, true);
  out.Raw("runtime_requirements", rt.take());
  out.Raw("workspace_scope", ws.take());
  out.List("acceptance_tests", m.AcceptanceTests, [](const AcceptanceTest& t) { return ToJson(t); });
  out.List("domain_sources", m.DomainSources, [](const DomainDataSource& d) { return ToJson(d); }, true);
  out.Raw("default_permissions", base::BoolMapJson(m.DefaultPermissions));
  return out.take();
}

}  // namespace workforce
