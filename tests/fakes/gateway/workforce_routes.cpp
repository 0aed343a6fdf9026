// The workforce endpoints: a task's progress as a list, the interventions on
// a task and the clearing of failed ones, the feed of items that wait for
// the user (seeded items and the permission cards executors asked for), the
// employees with their role templates and acceptance runs, and the admin
// route that seeds employees, templates, feed items and runners.
#include <algorithm>
#include <set>

#include "base/timefmt.h"
#include "tests/fakes/gateway/gateway_state.h"

namespace fakes::internal {
namespace {

// Serves the task interventions, the feed and the employees straight from the workspace's JSON,
// which is the one state the handlers share. A step on a task edits its record and adds an entry
// to its log, and an acceptance run adds new task records. Permission cards are not stored: they
// are worked out from the device permissions on each request, so answering one means changing
// those permissions. Lists may be absent, since a non-const [] lookup yields null and looping over
// null does nothing. The statuses named here are the ended ones, which can no longer be cancelled
// or paused.
bool Settled(const std::string& status) {
  return status == "done" || status == "failed" || status == "unsupported" || status == "cancelled";
}

// GET /commands/{id}/progress[?limit=N][&after=SEQ]: every line posted, one
// item each, numbered from 1 in posting order; `after` keeps the items past
// that number, `limit` the first N of what is left.
Reply ListProgress(Call& c) {
  if (!State::Task(*c.ws, c.Param("id"))) return Fail(404, "任务不存在：" + c.Param("id"));
  long after = 0;
  std::size_t limit = 0;
  try {
    if (c.HasQuery("after")) after = std::stol(c.Query("after"));
    if (c.HasQuery("limit")) limit = std::stoul(c.Query("limit"));
  } catch (const std::exception&) {
    return Fail(400, "after / limit 不是数字");
  }
  Json items = Json::array();
  long seq = 0;
  for (const auto& post : State::TaskLog(*c.ws, c.Param("id"))["progress"]) {
    for (const auto& line : post.value("lines", Json::array())) {
      // Counted before it is filtered, so a line keeps its number whatever the query asks for.
      if (++seq <= after) continue;
      // Goes on instead of stopping, because seq must reach the last line to serve as the total.
      // With 5 lines, after=1 and limit=2 the items are 2 and 3 and the total is 5. A limit of 0
      // means no limit.
      if (limit != 0 && items.size() >= limit) continue;
      items.push_back(Json{{"seq", seq},
                           {"kind", Str(line, "kind")},
                           {"action", Str(line, "action")},
                           {"detail", Str(line, "detail")},
                           {"at", post.value("at", Json(NowRFC3339()))}});
    }
  }
  return Ok(Json{{"progress", items}, {"total", seq}, {"truncated", false}});
}

// POST /commands/{id}/{verb}: the step when the task's state allows it
// (409 otherwise); the answer is the task after the step.
Reply Intervene(Call& c) {
  Json* task = State::Task(*c.ws, c.Param("id"));
  if (!task) return Fail(404, "任务不存在：" + c.Param("id"));
  Json& t = *task;
  const std::string verb = c.Param("verb");
  // A copy, so the checks further down see the status from before the step even once the record
  // has changed.
  const std::string status = Str(t, "status");
  // Puts the task back in the queue without a claimer, with a fresh queue time.
  auto requeue = [&t] {
    t["status"] = "pending";
    t.erase("claimed_by");
    t.erase("claimed_at");
    t["queued_at"] = NowRFC3339();
  };
  if (verb == "cancel") {
    if (Settled(status)) return Fail(409, "任务已经结束（" + status + "），不能取消");
    t["control"] = "cancel";
    t["cancelled_at"] = NowRFC3339();
    // A pending task has no claimer to act on the control mark, so it ends here. A claimed one
    // keeps its status and only carries the mark.
    if (status == "pending") t["status"] = "cancelled";
  } else if (verb == "pause") {
    if (Settled(status)) return Fail(409, "任务已经结束（" + status + "），不能暂停");
    t["control"] = "pause";
    t["paused_at"] = NowRFC3339();
  } else if (verb == "resume") {
    // A cancel overwrites the pause mark, so a task paused and then cancelled cannot be resumed.
    if (Str(t, "control") != "pause") return Fail(409, "任务没有暂停");
    t.erase("control");
    t.erase("paused_at");
  } else if (verb == "retry") {
    if (status != "failed" && status != "cancelled" && status != "unsupported") {
      return Fail(409, "只有失败或取消的任务能重跑，它现在是 " + status);
    }
    requeue();
  } else if (verb == "recover") {
    if (status != "claimed") return Fail(409, "任务不在执行中（" + status + "）");
    t["recoveries"] = t.value("recoveries", 0) + 1;
    requeue();
  } else if (verb == "followup" || verb == "choose") {
    const char* key = verb == "followup" ? "text" : "value";
    // Str gives "" for a value that is not a text, so a number is refused just like a missing key.
    if (!c.json.is_object() || Str(c.json, key).empty()) return Fail(400, std::string("请求体缺少 ") + key);
    if (verb == "followup") {
      t["follow_ups"].push_back(c.json[key]);
    } else {
      t["choice"] = c.json[key];
    }
    // A claimed task stays with its claimer, which keeps its claim. Any other goes back to
    // pending, even a finished one: a follow-up on a "done" task queues it again.
    if (status != "claimed") requeue();
  } else if (verb == "accept") {
    if (status != "done") return Fail(409, "任务还没有交付（" + status + "）");
    t["accepted_at"] = NowRFC3339();
  } else if (verb == "archive") {
    t["archived_at"] = NowRFC3339();
  } else if (verb == "unarchive") {
    t.erase("archived_at");
  } else if (verb == "delete") {
    // Only a mark: the record stays among the tasks, unlike in ClearFailed, which erases it.
    t["deleted_at"] = NowRFC3339();
  } else {
    return Fail(404, "没有这个操作：" + verb);
  }
  // Reached only by steps that were carried out, since each refusal returns earlier; the log
  // therefore holds no rejected attempts.
  State::TaskLog(*c.ws, c.Param("id"))["interventions"].push_back(
      Json{{"verb", verb}, {"body", c.json}, {"device", c.device}, {"at", NowRFC3339()}});
  return Ok(t);
}

Reply ClearFailed(Call& c) {
  Json& tasks = (*c.ws)["tasks"];
  std::vector<std::string> drop;
  // The ids are gathered first because erasing from the object while looping over it would
  // invalidate the iterator. Cancelled and unsupported tasks stay.
  for (const auto& [id, t] : tasks.items()) {
    if (Str(t, "status") == "failed") drop.push_back(id);
  }
  for (const auto& id : drop) tasks.erase(id);
  return Ok(Json{{"cleared", drop.size()}});
}

// --- feed ------------------------------------------------------------------

// Permission cards: one item per task and device whose tiers wait for the
// user, named after both.
void AddCards(Json& ws, Json& items) {
  if (!ws["perms"].is_object()) return;
  for (auto& [device, p] : ws["perms"].items()) {
    if (!p["tasks"].is_object()) continue;
    for (auto& [task, tp] : p["tasks"].items()) {
      if (!tp["awaiting_approval"].is_array() || tp["awaiting_approval"].empty()) continue;
      std::string tiers;
      for (const auto& t : tp["awaiting_approval"]) tiers += (tiers.empty() ? "" : " ") + t.get<std::string>();
      // Permissions can name a task that has no record; its card then has an empty subtitle.
      const Json* rec = State::Task(ws, task);
      // The id is built from task and device alone, e.g. "card-t1-d1", so it stays the same
      // between requests and FeedAct can find the card by building the list again.
      items.push_back(Json{{"id", "card-" + task + "-" + device},
                           {"title", "授权 " + tiers},
                           {"subtitle", rec ? Str(*rec, "text") : std::string()},
                           {"category", "permission"},
                           {"task_id", task},
                           {"status", "pending"},
                           {"command", "授权 " + tiers + "（设备 " + device + "）"},
                           {"device", device}});
    }
  }
}

// Seeded items stay listed after their answer, with status "done", while an answered card drops
// out because its tiers no longer wait.
Reply Feed(Call& c) {
  Json items = Json::array();
  for (const auto& it : (*c.ws)["feed"]) items.push_back(it);
  AddCards(*c.ws, items);
  return Ok(Json{{"items", items}});
}

// Settles all tiers a task waits for on one device; a refusal clears them without granting. Grants
// go to the task's own list, not the device's. For example, with awaiting [write, exec], task
// granted [write] and device pending [exec, push], a grant leaves granted [write, exec], awaiting
// [] and pending [push].
void MoveTiers(Json& ws, const std::string& device, const std::string& task, bool grant) {
  Json& p = State::Perms(ws, device);
  Json& tp = State::TaskPerms(ws, device, task);
  std::set<std::string> tiers;
  // Collected before the waiting list is emptied, as both the grant and the filtering of the
  // device's pending list need them.
  for (const auto& t : tp["awaiting_approval"]) tiers.insert(t.get<std::string>());
  for (const auto& t : tiers) {
    if (grant && std::find(tp["granted"].begin(), tp["granted"].end(), Json(t)) == tp["granted"].end()) {
      tp["granted"].push_back(t);
    }
  }
  tp["awaiting_approval"] = Json::array();
  Json kept = Json::array();
  for (const auto& t : p["pending"]) {
    if (!(t.is_string() && tiers.count(t.get<std::string>()))) kept.push_back(t);
  }
  p["pending"] = kept;
}

// POST /feed/{id}/act {action: continue|ignore, note}: a seeded item is
// marked answered; a permission card grants (continue) or refuses (ignore)
// the tiers it asked for.
Reply FeedAct(Call& c) {
  std::string action = Str(c.json, "action");
  if (action != "continue" && action != "ignore") return Fail(400, "action 只能是 continue 或 ignore");
  const std::string id = c.Param("id");
  Json& ws = *c.ws;
  // Seeded items are searched first, so one that shares its id with a card takes the answer.
  for (auto& it : ws["feed"]) {
    if (Str(it, "id") != id) continue;
    if (Str(it, "status") == "done") return Fail(409, "这条待办已经处理过了");
    it["status"] = "done";
    it["answer"] = c.json;
    return Ok(Json{{"ok", true}});
  }
  // These are copies, so the chosen card remains readable while MoveTiers empties the list it came
  // from. A second answer to the same card finds nothing and gets the 404 below.
  Json cards = Json::array();
  AddCards(ws, cards);
  for (const auto& card : cards) {
    if (Str(card, "id") != id) continue;
    MoveTiers(ws, Str(card, "device"), Str(card, "task_id"), action == "continue");
    // The card itself leaves no trace in the feed, so its answer is kept in a list of its own.
    ws["feed_answers"].push_back(Json{{"id", id}, {"body", c.json}, {"at", NowRFC3339()}});
    return Ok(Json{{"ok", true}});
  }
  return Fail(404, "没有这条待办：" + id);
}

// --- employees -------------------------------------------------------------

const Json* TemplateOf(const Json& ws, const std::string& id) {
  // The workspace is const here, and a const [] lookup of a missing key is not allowed, hence the
  // check. The pointer returned leads into the workspace's own list and holds only while that list
  // is unchanged.
  if (!ws.contains("agent_templates")) return nullptr;
  for (const auto& t : ws["agent_templates"]) {
    if (Str(t, "id") == id) return &t;
  }
  return nullptr;
}

Reply Employees(Call& c) {
  Json list = Json::array();
  for (const auto& e : (*c.ws)["employees"]) list.push_back(e);
  return Ok(Json{{"employees", list}});
}

Reply Templates(Call& c) {
  Json list = Json::array();
  for (const auto& t : (*c.ws)["agent_templates"]) {
    // Works on a copy, so the stored template keeps the acceptance tests that AcceptanceRun reads.
    Json shown = t;
    shown.erase("acceptance_tests");
    list.push_back(shown);
  }
  return Ok(Json{{"templates", list}});
}

Reply Hire(Call& c) {
  if (Str(c.json, "name").empty()) return Fail(400, "请求体缺少 name");
  const Json* tmpl = TemplateOf(*c.ws, Str(c.json, "template_id"));
  if (!tmpl) return Fail(400, "没有这个角色模板：" + Str(c.json, "template_id"));
  // The employee carries a snapshot of the template, without its tests; AcceptanceRun finds those
  // again through the template id.
  Json shown = *tmpl;
  shown.erase("acceptance_tests");
  Json e{{"id", NewUuid()}, {"name", c.json["name"]}, {"template", shown}, {"status", "active"}};
  // The machine is optional at hiring, but an acceptance run answers 409 for an employee without
  // one.
  if (!Str(c.json, "device_id").empty()) e["device_id"] = c.json["device_id"];
  (*c.ws)["employees"].push_back(e);
  return Ok(e, 201);
}

// POST /employees/{id}/acceptance/run {test_id?}: the template's acceptance
// tests (or the one named) become tasks for the employee once its machine
// has reported its environment.
Reply AcceptanceRun(Call& c) {
  Json& ws = *c.ws;
  const Json* emp = nullptr;
  for (const auto& e : ws["employees"]) {
    if (Str(e, "id") == c.Param("id")) emp = &e;
  }
  if (!emp) return Fail(404, "没有这个员工：" + c.Param("id"));
  std::string device = Str(*emp, "device_id");
  if (device.empty()) return Fail(409, "员工还没绑机器");
  if (!ws["env_reports"].is_object() || !ws["env_reports"].contains(device)) {
    return Fail(409, "那台机器还没探测过环境，等它的执行体上报");
  }
  const Json* tmpl = TemplateOf(ws, Str((*emp)["template"], "id"));
  std::string only = Str(c.json, "test_id");
  Json tasks = Json::array();
  if (tmpl && (*tmpl).contains("acceptance_tests")) {
    for (const auto& test : (*tmpl)["acceptance_tests"]) {
      // Without a test_id every test runs; an id that matches none gives an empty task list, not
      // an error.
      if (!only.empty() && Str(test, "id") != only) continue;
      // The employee and test ids are stored in the task record, which ties a later result back to
      // the test it came from.
      Json task{{"text", Str(test, "text")},
                {"employee_id", Str(*emp, "id")},
                {"acceptance_test_id", Str(test, "id")},
                {"issued_by", c.device}};
      auto id = State::AddTask(ws, task);
      if (!id.ok()) return Fail(400, id.error().message());
      tasks.push_back(Json{{"id", *id}, {"acceptance_test_id", Str(test, "id")}, {"status", "pending"},
                           {"text", Str(test, "text")}});
    }
  }
  return Ok(Json{{"tasks", tasks}});
}

// --- admin -------------------------------------------------------------------

// POST /__fake/workspaces/{ws}/records/{kind}: appends a raw record to one of
// the lists the workforce routes read (employees, agent_templates, feed,
// runners).
Reply AddRecord(Call& c) {
  static const std::set<std::string> kinds = {"employees", "agent_templates", "feed", "runners"};
  const std::string kind = c.Param("kind");
  // The kind is used directly as a key of the workspace, so this list keeps the route from writing
  // to other members such as "tasks" or "token".
  if (!kinds.count(kind)) return Fail(400, "不认识的记录种类：" + kind);
  if (!c.json.is_object()) return Fail(400, "请求体应是一条记录");
  (*c.ws)[kind].push_back(c.json);
  return Ok(Json{{"ok", true}}, 201);
}

}  // namespace

std::vector<Route> WorkforceRoutes() {
  const std::string ws = "/api/workspaces/{ws}";
  const std::string cmd = ws + "/commands/{id}";
  // "/commands/clear-failed" has one segment fewer than the {verb} route, so the two patterns
  // cannot match the same path. Intervene itself answers 404 to a verb it does not know.
  return {
      {"GET", cmd + "/progress", Access::kWorkspace, Body::kNone, ListProgress},
      {"POST", ws + "/commands/clear-failed", Access::kWorkspace, Body::kJson, ClearFailed},
      {"POST", cmd + "/{verb}", Access::kWorkspace, Body::kJson, Intervene},
      {"GET", ws + "/feed", Access::kWorkspace, Body::kNone, Feed},
      {"POST", ws + "/feed/{id}/act", Access::kWorkspace, Body::kJson, FeedAct},
      {"GET", ws + "/employees", Access::kWorkspace, Body::kNone, Employees},
      {"POST", ws + "/employees", Access::kWorkspace, Body::kJson, Hire},
      {"GET", ws + "/agent-templates", Access::kWorkspace, Body::kNone, Templates},
      {"POST", ws + "/employees/{id}/acceptance/run", Access::kWorkspace, Body::kJson, AcceptanceRun},
      {"POST", "/__fake/workspaces/{ws}/records/{kind}", Access::kAdmin, Body::kJson, AddRecord},
  };
}

}  // namespace fakes::internal
