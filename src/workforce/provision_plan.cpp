/*
 * Works out which tools the enabled employees of a workspace require and sorts them by probe
 * result into install, ask the user, blocked or excluded. RequiredEnvDemands merges the base
 * toolchains and the employees' needs into one item per tool, and BuildProvisionPlan then moves
 * each item into one list according to its state. What is left out stays in the plan with a
 * reason. The tool list, install requests and JSON are derived from the finished plan, while
 * ProvisionPlanKey works on whatever tools and grants it is given.
 */
#include "workforce/provision_plan.h"

#include <algorithm>
#include <set>

#include "base/json_record.h"
#include "provision/registry.h"
#include "workforce/manifest.h"
#include "workforce/text.h"

namespace workforce {
namespace {

constexpr char kPlanWhy[] =
    "只补：已注册员工 + 当前工作区 + Required + FIXABLE_USER。四个条件全要。不补的逐条留在 excluded 里 —— "
    "「判断不该装」与「漏了」必须分得开";
constexpr char kUnprobed[] = "。⚠️ 这台机器没跑过 probe —— 整份计划 UNVERIFIED，一条都不装";
constexpr char kBaseLine[] = "MarrowBay Base（机器级，与雇了谁无关）";

void AppendUniq(std::vector<std::string>* list, const std::string& s) {
  if (std::find(list->begin(), list->end(), s) == list->end()) list->push_back(s);
}

// Collecting in a set yields sorted IDs, each once, even if a skill lists the tool twice.
std::vector<std::string> SkillsNeedingTool(const std::string& tool, const EmployeeManifest& m) {
  std::set<std::string> out;
  for (const auto& s : m.Skills) {
    for (const auto& n : s.Env) {
      if (n.Tool == tool) out.insert(s.ID);
    }
  }
  return {out.begin(), out.end()};
}

// An unknown category is shown under its raw key.
std::string CategoryLabel(const std::string& category) {
  const auto& cats = provision::EnvCategories();
  auto it = cats.find(category);
  return it == cats.end() ? category : it->second.Label;
}

std::string ListText(const std::vector<std::string>& v) { return "[" + Join(v, " ") + "]"; }

std::string ShortUUID(const std::string& id) { return id.size() <= 8 ? id : id.substr(0, 8); }

}  // namespace

EnvDemands RequiredEnvDemands(const std::string& workspace, const std::vector<RegisteredEmployee>& employees) {
  std::map<std::string, ProvisionItem> agg;
  EnvDemands out;
  // Base tools go in first, so their category and Base flag stand when an employee requires the
  // same tool. That employee is then only added to NeededBy, after the base line.
  for (const auto& tool : provision::BaseToolchains()) {
    ProvisionItem& it = agg[tool];
    if (it.Tool.empty()) {
      it.Tool = tool;
      it.Category = "A_BASE";
      it.Required = true;
      it.Base = true;
    }
    AppendUniq(&it.NeededBy, kBaseLine);
  }
  for (const auto& e : employees) {
    // Tested before Enabled, so a disabled employee with an unknown template is reported for the
    // template.
    auto m = EmployeeManifestByTemplate(e.TemplateID);
    if (!m) {
      out.skipped.push_back({"(" + e.TemplateID + ")", "", kActionSkipped, "", {e.DisplayName}, false,
                             "查不到这个模板 —— 库里有一个界面画不出来的员工，先修那个", false, {}});
      continue;
    }
    const std::string all_needs = "(" + e.TemplateID + " 的全部需求)";
    if (!e.Enabled) {
      out.skipped.push_back({all_needs, "", kActionSkipped, "", {e.DisplayName}, false,
                             "这个员工停用中 —— 未启用的员工不触发任何安装", false, {}});
      continue;
    }
    // An empty workspace on either side matches: without a current workspace nobody is filtered
    // out, and an unbound employee counts everywhere. Only two different non-empty values exclude.
    if (!workspace.empty() && !e.WorkspaceUUID.empty() && workspace != e.WorkspaceUUID) {
      out.skipped.push_back({all_needs, "", kActionSkipped, "", {e.DisplayName}, false,
                             "他绑在别的工作区（" + ShortUUID(e.WorkspaceUUID) + "）—— " +
                                 "当前工作区的补齐不替别的工作区装东西",
                             false, {}});
      continue;
    }
    const std::string name = e.DisplayName.empty() ? m->Identity.DisplayName : e.DisplayName;
    for (const auto& need : m->RequiredEnvironment) {
      // An optional need does not enter the merge, but another employee may still require the same
      // tool. The tool then appears both as a demand and as a skipped row.
      if (!need.Required) {
        out.skipped.push_back({need.Tool, need.Category, kActionSkipped, "", {name}, false,
                               "对他是可选的 —— 缺了会标 DEGRADED 并明说少了什么，但不自动装。理由：" + need.Why,
                               false, {}});
        continue;
      }
      ProvisionItem& it = agg[need.Tool];
      // An empty Tool marks an item that operator[] has just created. The first requirer sets the
      // category; later ones only extend NeededBy and Skills.
      if (it.Tool.empty()) {
        it.Tool = need.Tool;
        it.Category = need.Category;
        it.Required = true;
        it.Base = need.Category == "A_BASE";
      }
      AppendUniq(&it.NeededBy, name);
      for (const auto& s : SkillsNeedingTool(need.Tool, *m)) AppendUniq(&it.Skills, s);
      std::sort(it.Skills.begin(), it.Skills.end());
    }
  }
  // The map iterates in key order, which gives the demands their order by tool name.
  for (auto& [tool, item] : agg) out.demands.push_back(std::move(item));
  return out;
}

ProvisionPlan BuildProvisionPlan(const std::string& workspace, const std::vector<RegisteredEmployee>& employees,
                                 bool probed, const std::map<std::string, provision::EnvStatus>& statuses) {
  ProvisionPlan p;
  p.WorkspaceUUID = workspace;
  p.EnvProbed = probed;
  p.Why = kPlanWhy;
  EnvDemands d = RequiredEnvDemands(workspace, employees);
  for (auto& s : d.skipped) p.Excluded.push_back(std::move(s));
  // Without a probe nothing may be installed, so each demand is moved to Excluded with its State
  // left empty. This returns early: the registry pass and the final sort below do not run, and
  // Excluded keeps the skipped rows first, then the demands.
  if (!probed) {
    p.Why += kUnprobed;
    for (auto& item : d.demands) {
      item.Action = kActionSkipped;
      item.Why = "还不知道这台机器上有没有它 —— 先 probe，再谈装";
      p.Excluded.push_back(std::move(item));
    }
    return p;
  }
  std::set<std::string> seen;
  for (auto& item : d.demands) {
    // Recorded before the item is moved into a list, because its Tool must not be relied on
    // afterwards.
    seen.insert(item.Tool);
    auto st = statuses.find(item.Tool);
    // No status is not the same as not installed: the tool is blocked until a probe covers it.
    if (st == statuses.end()) {
      item.Action = kActionBlocked;
      item.State.clear();
      item.Why = "探测结果里没有它 —— 探测清单没覆盖这一条，先补探测再谈装";
      p.Blocked.push_back(std::move(item));
      continue;
    }
    const std::string& state = st->second.State;
    item.State = state;
    // The order of the tests matters: a tool that already works is excluded before the question of
    // fixing it comes up, and any state that no branch recognises ends up blocked.
    if (provision::Usable(state)) {
      item.Action = kActionSkipped;
      item.Why = "已经能用了（" + state + "）—— 不装一个用户已经有的东西";
      p.Excluded.push_back(std::move(item));
    } else if (provision::AutoFixable(state)) {
      item.Action = kActionAutoFix;
      item.Why = "必需 · " + CategoryLabel(item.Category) + " · 用户级可自动装（不需要管理员）· 需要它的是 " +
                 ListText(item.NeededBy);
      p.AutoFix.push_back(std::move(item));
    } else if (state == provision::kEnvRequiresSystemChange) {
      item.Action = kActionNeedsUser;
      item.Why = "要提权 —— 批 sysops 后由执行体自动装（不影响接单）。" + st->second.Why;
      p.NeedsUser.push_back(std::move(item));
    } else {
      item.Action = kActionBlocked;
      item.Why = "自动补不了：" + st->second.Why;
      p.Blocked.push_back(std::move(item));
    }
  }
  // Names are copied first because the loop below appends to Excluded. Tools that already have a
  // row, such as an optional need, do not get a second, contradictory reason from the registry
  // pass.
  std::set<std::string> excluded_tools;
  for (const auto& e : p.Excluded) excluded_tools.insert(e.Tool);
  for (const auto& [name, entry] : provision::EnvRegistry()) {
    if (seen.count(name) != 0 || excluded_tools.count(name) != 0) continue;
    ProvisionItem it;
    it.Tool = name;
    auto cats = provision::ToolCategories().find(name);
    if (cats != provision::ToolCategories().end() && !cats->second.empty()) it.Category = cats->second.front();
    it.Action = kActionSkipped;
    it.Why = "当前工作区里没有任何一个已注册员工把它列为 Required —— 按需补齐，不预装";
    p.Excluded.push_back(std::move(it));
  }
  // Stable, so several rows for one tool keep the order in which they arose. Rows named "(template
  // ...)" sort ahead of names that start with a letter, since "(" has the lower byte value.
  std::stable_sort(p.Excluded.begin(), p.Excluded.end(),
                   [](const ProvisionItem& a, const ProvisionItem& b) { return a.Tool < b.Tool; });
  return p;
}

std::vector<std::string> ProvisionPlan::AutoFixTools() const {
  std::vector<std::string> out;
  for (const auto& i : AutoFix) out.push_back(i.Tool);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<provision::EnvironmentRequirement> ProvisionPlan::Requirements() const {
  std::vector<provision::EnvironmentRequirement> out;
  // Only auto_fix items become requests; blocked, excluded and needs_user items must not reach an
  // installer this way.
  for (const auto& i : AutoFix) {
    provision::EnvironmentRequirement r;
    r.Name = i.Tool;
    r.Required = true;
    out.push_back(std::move(r));
  }
  return out;
}

// Takes the tools by value, so sorting leaves the caller's list alone and their order does not
// affect the key. Tools node and git with only exec granted give "git,node|exec=1,web=0". A tier
// missing from the map counts as refused, and tiers other than exec and web do not change the key.
std::string ProvisionPlanKey(std::vector<std::string> tools, const std::map<std::string, bool>& granted) {
  std::sort(tools.begin(), tools.end());
  auto on = [&](const char* tier) {
    auto it = granted.find(tier);
    return it != granted.end() && it->second ? "1" : "0";
  };
  return Join(tools, ",") + "|exec=" + on("exec") + ",web=" + on("web");
}

base::Json ToJson(const ProvisionItem& i) {
  base::JsonOut out;
  out.Str("tool", i.Tool);
  out.Str("category", i.Category);
  out.Str("action", i.Action);
  out.Str("state", i.State, true);
  out.StrList("needed_by", i.NeededBy);
  out.Bool("required", i.Required);
  out.Str("why", i.Why);
  out.Bool("base", i.Base, true);
  out.StrList("skills", i.Skills, true);
  return out.take();
}

base::Json ToJson(const ProvisionPlan& p) {
  // ToJson is overloaded, so a lambda picks the item version for the list calls.
  auto item = [](const ProvisionItem& i) { return ToJson(i); };
  base::JsonOut out;
  out.Str("workspace_uuid", p.WorkspaceUUID);
  out.Bool("env_probed", p.EnvProbed);
  out.List("auto_fix", p.AutoFix, item);
  out.List("needs_user", p.NeedsUser, item);
  out.List("blocked", p.Blocked, item);
  out.List("excluded", p.Excluded, item);
  out.Str("why", p.Why);
  return out.take();
}

}  // namespace workforce
