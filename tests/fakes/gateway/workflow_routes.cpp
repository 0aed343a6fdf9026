// POST /workflows: a plan of assignments (and a synthesis) becomes child
// tasks of the parent at once, each with its ceiling; a task depends on the
// tasks its `after` names, the synthesis on every assignment. An `after`
// naming no assignment, or a cycle, is refused and creates nothing.
#include <functional>
#include <map>
#include <set>

#include "tests/fakes/gateway/gateway_state.h"

namespace fakes::internal {
namespace {

bool Cyclic(const std::map<std::string, std::vector<std::string>>& after) {
  std::map<std::string, int> mark;  // 1 visiting, 2 done
  std::function<bool(const std::string&)> visit = [&](const std::string& n) {
    if (mark[n] == 1) return true;
    if (mark[n] == 2) return false;
    mark[n] = 1;
    auto it = after.find(n);
    if (it != after.end()) {
      for (const auto& d : it->second) {
        if (visit(d)) return true;
      }
    }
    mark[n] = 2;
    return false;
  };
  for (const auto& [n, deps] : after) {
    if (visit(n)) return true;
  }
  return false;
}

Reply Workflows(Call& c) {
  if (!c.json.contains("goal") || !c.json["goal"].is_string()) return Fail(400, "请求体缺少 goal（文本）");
  if (!c.json.contains("assignments") || !c.json["assignments"].is_array()) {
    return Fail(400, "请求体缺少 assignments（列表）");
  }
  std::string parent = Str(c.json, "parent_task");
  if (!parent.empty() && !State::Task(*c.ws, parent)) return Fail(404, "父任务不存在：" + parent);
  std::vector<Json> rows(c.json["assignments"].begin(), c.json["assignments"].end());
  if (rows.empty()) return Fail(400, "assignments 是空的");
  std::map<std::string, std::vector<std::string>> after;
  for (const auto& a : rows) {
    std::string id = Str(a, "id");
    if (id.empty() || after.count(id)) return Fail(400, "分工 id 为空或重复：" + id);
    after[id] = {};
    if (a.contains("after") && a["after"].is_array()) {
      for (const auto& d : a["after"]) after[id].push_back(d.is_string() ? d.get<std::string>() : "");
    }
  }
  for (const auto& [id, deps] : after) {
    for (const auto& d : deps) {
      if (!after.count(d)) return Fail(400, "分工 " + id + " 等的 " + d + " 不存在");
    }
  }
  if (Cyclic(after)) return Fail(400, "分工之间有环");
  const bool has_synthesis = c.json.contains("synthesis") && c.json["synthesis"].is_object();
  if (has_synthesis) rows.push_back(c.json["synthesis"]);
  std::map<std::string, std::string> task_of;
  Json commands = Json::array();
  std::string synthesis_id;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& a = rows[i];
    const bool synthesis = has_synthesis && i + 1 == rows.size();
    const std::string aid = synthesis ? "synthesis" : Str(a, "id");
    Json deps = Json::array();
    if (synthesis) {
      for (const auto& [id, t] : task_of) deps.push_back(t);
    } else {
      for (const auto& d : after[aid]) deps.push_back(task_of[d]);
    }
    Json task{{"text", Str(a, "text")}, {"issued_by", c.device}, {"depends_on", deps}};
    if (!parent.empty()) task["parent_task"] = parent;
    if (a.contains("perm_ceiling")) task["perm_ceiling"] = a["perm_ceiling"];
    auto id = State::AddTask(*c.ws, std::move(task));
    if (!id.ok()) return Fail(400, id.error().message());
    task_of[aid] = *id;
    if (synthesis) synthesis_id = *id;
    Json cmd{{"id", *id},          {"assignment_id", aid}, {"employee_role", Str(a, "role")}, {"assigned", false},
             {"depends_on", deps}, {"parent_task", parent}};
    if (a.contains("perm_ceiling")) cmd["perm_ceiling"] = a["perm_ceiling"];
    commands.push_back(std::move(cmd));
  }
  // Tasks a later assignment waits on are created before it only when the
  // plan lists them first; the fake resolves `after` in list order.
  return Ok(Json{{"synthesis_id", synthesis_id}, {"commands", commands}}, 201);
}

}  // namespace

std::vector<Route> WorkflowRoutes() {
  return {{"POST", "/api/workspaces/{ws}/workflows", Access::kWorkspace, Body::kJson, Workflows}};
}

}  // namespace fakes::internal
