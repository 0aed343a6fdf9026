// The gateway's endpoints as the agent's client speaks them. Every handler
// runs with the state locked; workspace routes arrive with the token (and,
// for most, the device) already checked.
#include <algorithm>
#include <set>

#include "base/hash.h"
#include "base/timefmt.h"
#include "tests/fakes/gateway/gateway_state.h"

namespace fakes::internal {
namespace {

// Answers the gateway's HTTP endpoints from JSON documents: a handler takes a Call, checks the
// body and the task it names, edits the workspace document and returns a Reply. Task handlers
// write to two places, the task record that clients read back and a separate log per task that
// gathers what was posted. Claim turns a pending task into a claimed one, Result or Release ends
// that claim, and the posts that need it pass through HoldsExecution. GatewayRoutes ties the
// handlers to method, path, access level and body kind, and the order of its list matters.
const char* const kWs = "/api/workspaces/{ws}";

// Adds a text to a JSON list unless it is there already.
void AddUnique(Json& list, const std::string& s) {
  // Reading an absent key of a mutable object creates null, so callers can pass list["key"]
  // directly: the null becomes an empty list here before the search. A value of another type is
  // replaced too, and what it held is lost.
  if (!list.is_array()) list = Json::array();
  if (std::find(list.begin(), list.end(), Json(s)) == list.end()) list.push_back(s);
}

// The task named by {id}, or null with a 404 reply.
Json* FindTask(Call& c, Reply* reply) {
  // The pointer leads into the stored workspace, so a handler that writes through it changes the
  // task itself and needs no write-back.
  Json* task = State::Task(*c.ws, c.Param("id"));
  if (!task) *reply = Fail(404, "任务不存在：" + c.Param("id"));
  return task;
}

// Checks that the calling device holds the task's current execution: the task
// is claimed, by this device, and an execution_id in the body (when sent) is
// the one of the latest claim. Returns false with a 409 reply otherwise.
bool HoldsExecution(const Call& c, const Json& task, Reply* reply) {
  // Status is tested before the device because Release erases claimed_by: a task back on the queue
  // is then reported by its status and not by an empty device name.
  std::string status = Str(task, "status");
  if (status != "claimed") {
    *reply = Fail(409, "任务当前状态是 " + status + "，不在执行中");
    return false;
  }
  if (Str(task, "claimed_by") != c.device) {
    *reply = Fail(409, "任务由设备 " + Str(task, "claimed_by") + " 认领，不是本设备");
    return false;
  }
  // Example: a device claims a task, releases it and claims it again. The second claim stored a
  // new id, so a late post carrying the first one gets a 409, while a body without an id passes on
  // status and device alone.
  std::string exec = Str(c.json, "execution_id");
  if (!exec.empty() && exec != Str(task, "execution_id")) {
    *reply = Fail(409, "这次执行已被取代（execution_id 不是最新一次认领的）");
    return false;
  }
  return true;
}

// Checks a body member's type; false with a 400 reply when it is missing or
// of another type.
template <class Pred>
bool Need(const Call& c, const char* key, Pred ok, const char* what, Reply* reply) {
  // The order of the tests matters: the body is const here, and operator[] on a const object needs
  // the key to exist, so contains must come first.
  if (c.json.is_object() && c.json.contains(key) && ok(c.json[key])) return true;
  *reply = Fail(400, std::string("请求体缺少 ") + key + "（" + what + "）");
  return false;
}
const auto kIsArray = [](const Json& j) { return j.is_array(); };
const auto kIsObject = [](const Json& j) { return j.is_object(); };
const auto kIsString = [](const Json& j) { return j.is_string(); };
// Goes by how the number was parsed: 3 passes, 3.0 is a float and is refused.
const auto kIsInt = [](const Json& j) { return j.is_number_integer(); };

// Turns a set such as {a, b} into {"a": true, "b": true}. Starting from an object makes the empty
// set come out as {} and not as null.
Json TierMap(const std::set<std::string>& tiers) {
  Json m = Json::object();
  for (const auto& t : tiers) m[t] = true;
  return m;
}

// Reads leniently: null or any other non-list gives an empty set, entries that are not strings are
// skipped, and duplicates merge.
std::set<std::string> TierSet(const Json& list) {
  std::set<std::string> out;
  if (list.is_array()) {
    for (const auto& v : list) {
      if (v.is_string()) out.insert(v.get<std::string>());
    }
  }
  return out;
}

// --- tasks ---------------------------------------------------------------

// The executors that polled this list: the seeded runners first, then each
// device by its last poll.
Json Runners(Json& ws, const std::string& device) {
  // One clock reading serves both the stored poll and the ages below. The caller's poll is written
  // first, so a caller that is not a seeded runner appears in its own list with seconds_ago 0.
  const int64_t now = base::Time::NowUTC().unix_sec;
  if (!device.empty()) ws["polls"][device] = now;
  Json runners = Json::array();
  std::set<std::string> seen;
  for (const auto& r : ws["runners"]) {
    runners.push_back(r);
    seen.insert(Str(r, "device_id"));
  }
  // A device that already stands among the seeded runners is skipped, so the seeded entry wins
  // over its real poll time.
  for (const auto& [dev, at] : ws["polls"].items()) {
    if (!seen.count(dev)) runners.push_back(Json{{"device_id", dev}, {"seconds_ago", now - at.get<int64_t>()}});
  }
  return runners;
}

// Besides listing, the call records a poll for the calling device through Runners, so reading this
// list changes the workspace.
Reply ListCommands(Call& c) {
  Json list = Json::array();
  std::string status = c.Query("status");
  for (const auto& [id, task] : (*c.ws)["tasks"].items()) {
    // HasQuery separates a filter that was not sent, which lets every status through, from one
    // sent with an empty value, which is still compared.
    if (c.HasQuery("status") && Str(task, "status") != status) continue;
    // The mere presence of deleted_at hides the task, whatever its value.
    if (task.contains("deleted_at")) continue;
    list.push_back(task);
  }
  return Ok(Json{{"commands", list}, {"runners", Runners(*c.ws, c.device)}});
}

// All checks on the body and the parent come before AddTask, so a refused request leaves no task
// behind.
Reply CreateCommand(Call& c) {
  Reply r;
  if (!Need(c, "text", kIsString, "文本", &r)) return r;
  if (Str(c.json, "text").empty()) return Fail(400, "任务文本为空");
  Json task = Json::object();
  task["text"] = c.json["text"];
  task["issued_by"] = c.device;
  std::string parent = Str(c.json, "parent_task");
  if (!parent.empty()) {
    if (!State::Task(*c.ws, parent)) return Fail(404, "父任务不存在：" + parent);
    task["parent_task"] = parent;
  }
  // An optional member sent as null counts as not sent: it is left off the task, so later reads
  // find no key and not a null.
  for (const char* key : {"perm_ceiling", "depends_on", "employee_id"}) {
    if (c.json.contains(key) && !c.json[key].is_null()) task[key] = c.json[key];
  }
  // The draft is moved away here, so the 201 reply looks the stored task up again by its new id.
  auto id = State::AddTask(*c.ws, std::move(task));
  if (!id.ok()) return Fail(400, id.error().message());
  return Ok(*State::Task(*c.ws, *id), 201);
}

Reply GetCommand(Call& c) {
  Reply r;
  Json* task = FindTask(c, &r);
  return task ? Ok(*task) : r;
}

// Only a pending task can be claimed. The execution id goes both into the task and into the reply;
// the client sends it back with later posts, where HoldsExecution compares the two.
Reply Claim(Call& c) {
  Reply r;
  Json* task = FindTask(c, &r);
  if (!task) return r;
  std::string status = Str(*task, "status");
  if (status == "claimed") return Fail(409, "任务已被设备 " + Str(*task, "claimed_by") + " 认领");
  if (status != "pending") return Fail(409, "任务当前状态是 " + status + "，不能认领");
  std::string exec = NewUuid();
  (*task)["status"] = "claimed";
  (*task)["claimed_by"] = c.device;
  (*task)["claimed_at"] = NowRFC3339();
  (*task)["execution_id"] = exec;
  int attempts = task->value("attempts", 0);
  // Without a count of its own, the task starts from its recoveries: with recoveries 2 and no
  // attempts, this claim becomes attempt 3. Once attempts is above 0, recoveries no longer
  // matters, and the next claim makes it 4.
  if (attempts == 0) attempts = task->value("recoveries", 0);
  (*task)["attempts"] = attempts + 1;
  return Ok(Json{{"execution_id", exec}});
}

// Checkpoint of an interrupted run: the one set by a test, or the last steps
// and files that the task's progress and change set show.
Reply Checkpoint(Call& c) {
  Reply r;
  Json* task = FindTask(c, &r);
  if (!task) return r;
  Json& log = State::TaskLog(*c.ws, c.Param("id"));
  // A stored checkpoint object is returned as it stands and nothing is derived. An absent key
  // reads as null, which is not an object, so the code below runs.
  if (log["checkpoint"].is_object()) return Ok(log["checkpoint"]);
  Json steps = Json::array();
  for (const auto& post : log["progress"]) {
    for (const auto& line : post.value("lines", Json::array())) {
      // A line has no time of its own in the result; each step takes the time at which Progress
      // stored its post.
      steps.push_back(Json{{"kind", Str(line, "kind")}, {"action", Str(line, "action")}, {"at", post["at"]}});
    }
  }
  const std::size_t keep = 20;
  std::size_t total = steps.size();
  // Keeps the newest steps, as posts are stored in order of arrival. With 25 steps the first 5 are
  // dropped, and the reply says truncated true and total_steps 25, which is why the total is taken
  // before the cut.
  if (total > keep) steps = Json(steps.end() - keep, steps.end());
  // The attempt given here is the recoveries count, not the attempts count that Claim raises.
  Json cp{{"task_id", c.Param("id")}, {"attempt", task->value("recoveries", 0)}};
  if (!Str(*task, "ran_runtime").empty()) cp["last_runtime"] = (*task)["ran_runtime"];
  if (!steps.empty()) cp["steps"] = steps;
  Json files = Json::array();
  if (log["changes"].is_object()) {
    for (const auto& f : log["changes"].value("files", Json::array())) {
      if (!Str(f, "path").empty()) files.push_back(f["path"]);
    }
  }
  if (!files.empty()) cp["files"] = files;
  cp["truncated"] = total > keep;
  cp["total_steps"] = total;
  return Ok(cp);
}

// A task without a change set still gets a 200, with changes null and has_changes false; the 404
// is kept for an unknown task.
Reply GetChanges(Call& c) {
  Reply r;
  if (!FindTask(c, &r)) return r;
  Json& log = State::TaskLog(*c.ws, c.Param("id"));
  return Ok(Json{{"changes", log["changes"]},
                 {"changes_state", log["changes_state"]},
                 {"has_changes", log["changes"].is_object()}});
}

Reply PostChanges(Call& c) {
  Reply r;
  if (!FindTask(c, &r)) return r;
  if (!Need(c, "changes", kIsObject, "改动集对象", &r)) return r;
  Json& log = State::TaskLog(*c.ws, c.Param("id"));
  // Each post replaces the whole set; nothing is merged. The state word is "live" here, and Result
  // writes "final" when it brings a set of its own.
  log["changes"] = c.json["changes"];
  log["changes_state"] = "live";
  return Ok(Json{{"ok", true}});
}

// Without a task in the query, the reply covers the device's own grants. With one, the task's
// grants are added on top: device {a} and task {a, b} give effective a and b, and task_only holds
// just b.
Reply Permissions(Call& c) {
  Json& p = State::Perms(*c.ws, c.device);
  std::set<std::string> device = TierSet(p["granted"]);
  Json out{{"effective", TierMap(device)}, {"pending", p["pending"]}};
  std::string task = c.Query("task");
  if (!task.empty()) {
    Json& tp = State::TaskPerms(*c.ws, c.device, task);
    std::set<std::string> task_only, all = device;
    for (const auto& t : TierSet(tp["granted"])) {
      all.insert(t);
      if (!device.count(t)) task_only.insert(t);
    }
    out["effective"] = TierMap(all);
    // This and the members below are left out when they have nothing to say, so a client must read
    // a missing key as empty or false.
    if (!all.empty()) out["task_effective"] = TierMap(all);
    if (!task_only.empty()) out["task_only"] = Json(std::vector<std::string>(task_only.begin(), task_only.end()));
    if (!tp["awaiting_approval"].empty()) out["awaiting_approval"] = tp["awaiting_approval"];
    if (tp.value("boundary_ack", false)) out["boundary_ack"] = true;
  }
  return Ok(out);
}

// Shared by permission and boundary requests: the needs go on the device's
// pending list and the task's approval list, the request is kept in the log.
Reply RequestNeeds(Call& c, const char* log_key) {
  // The log key is all that differs between the two callers, which both pass their Call straight
  // through. Body checks come before the claim check, so a malformed body gets a 400 even from a
  // device that has lost the task.
  Reply r;
  Json* task = FindTask(c, &r);
  if (!task) return r;
  if (!Need(c, "needs", kIsArray, "列表", &r)) return r;
  if (c.json.contains("boundary") && !c.json["boundary"].is_object()) return Fail(400, "boundary 不是对象");
  if (!HoldsExecution(c, *task, &r)) return r;
  Json& p = State::Perms(*c.ws, c.device);
  Json& tp = State::TaskPerms(*c.ws, c.device, c.Param("id"));
  for (const auto& need : c.json["needs"]) {
    std::string perm = Str(need, "perm");
    if (perm.empty()) return Fail(400, "needs 里有一项没有 perm");
    // AddUnique makes a repeated request harmless to both lists: the tier stays listed once,
    // although the log gains an entry for each request.
    AddUnique(p["pending"], perm);
    AddUnique(tp["awaiting_approval"], perm);
  }
  Json entry = c.json;
  entry["device"] = c.device;
  entry["at"] = NowRFC3339();
  // push_back on a null value turns it into a list, so the first request needs no setup.
  State::TaskLog(*c.ws, c.Param("id"))[log_key].push_back(entry);
  return Ok(Json{{"ok", true}});
}

Reply RequestPermissions(Call& c) { return RequestNeeds(c, "permission_requests"); }

// The cards of the needs are taken back: their tiers leave the task's
// approval list, and the device's pending list unless another task of the
// device still waits for them. Kept in the log.
Reply WithdrawPermissions(Call& c) {
  Reply r;
  Json* task = FindTask(c, &r);
  if (!task) return r;
  if (!Need(c, "needs", kIsArray, "列表", &r)) return r;
  if (!HoldsExecution(c, *task, &r)) return r;
  const std::string id = c.Param("id");
  Json& tp = State::TaskPerms(*c.ws, c.device, id);
  // All tiers are gathered before a list is touched, so a 400 for a later need leaves both lists
  // as they were.
  std::set<std::string> tiers;
  for (const auto& need : c.json["needs"]) {
    std::string perm = Str(need, "perm");
    if (perm.empty()) return Fail(400, "needs 里有一项没有 perm");
    tiers.insert(perm);
  }
  // Rebuilds a list without the withdrawn tiers. An entry goes only if it is a string, is among
  // the tiers and is not in keep; everything else stays in its old order.
  auto drop = [&tiers](Json& list, const std::set<std::string>& keep) {
    Json kept = Json::array();
    for (const auto& v : list) {
      if (!v.is_string() || !tiers.count(v.get<std::string>()) || keep.count(v.get<std::string>())) kept.push_back(v);
    }
    list = std::move(kept);
  };
  drop(tp["awaiting_approval"], {});
  // Example: tasks 1 and 2 both wait for tier a. Withdrawing it from task 1 clears it there, but
  // task 2 puts it in this set, so it stays on the device's pending list until task 2 withdraws it
  // too.
  std::set<std::string> elsewhere;
  for (auto& [other, perms] : State::Perms(*c.ws, c.device)["tasks"].items()) {
    if (other == id || !perms.is_object() || !perms.contains("awaiting_approval")) continue;
    for (const auto& t : perms["awaiting_approval"]) {
      if (t.is_string()) elsewhere.insert(t.get<std::string>());
    }
  }
  drop(State::Perms(*c.ws, c.device)["pending"], elsewhere);
  Json entry = c.json;
  entry["device"] = c.device;
  entry["at"] = NowRFC3339();
  State::TaskLog(*c.ws, id)["permission_withdrawals"].push_back(entry);
  return Ok(Json{{"ok", true}});
}
Reply RequestBoundary(Call& c) { return RequestNeeds(c, "boundary_requests"); }

Reply Progress(Call& c) {
  Reply r;
  if (!FindTask(c, &r)) return r;
  if (!Need(c, "seq", kIsInt, "整数", &r) || !Need(c, "lines", kIsArray, "列表", &r)) return r;
  // Only these four members are kept, not the whole body. Checkpoint later reads the lines and
  // this time; seq is stored but does not order the posts.
  Json entry{{"seq", c.json["seq"]}, {"lines", c.json["lines"]}, {"device", c.device}, {"at", NowRFC3339()}};
  State::TaskLog(*c.ws, c.Param("id"))["progress"].push_back(entry);
  return Ok(Json{{"ok", true}});
}

// The task holds just the latest loop object, while loop_posts in the log counts how many were
// accepted, so overwritten posts can still be noticed.
Reply Loop(Call& c) {
  Reply r;
  Json* task = FindTask(c, &r);
  if (!task) return r;
  if (!Need(c, "loop", kIsObject, "对象", &r)) return r;
  if (!HoldsExecution(c, *task, &r)) return r;
  (*task)["loop"] = c.json["loop"];
  Json& log = State::TaskLog(*c.ws, c.Param("id"));
  log["loop_posts"] = log.value("loop_posts", 0) + 1;
  return Ok(Json{{"ok", true}});
}

Reply Result(Call& c) {
  Reply r;
  Json* task = FindTask(c, &r);
  if (!task) return r;
  if (!Need(c, "status", kIsString, "状态词", &r)) return r;
  std::string status = Str(c.json, "status");
  // A result must end the claim, so the two statuses of an unfinished task are refused. Any other
  // word is accepted as it is.
  if (status.empty() || status == "pending" || status == "claimed") {
    return Fail(400, "结果的 status 不能是 \"" + status + "\"");
  }
  if (!HoldsExecution(c, *task, &r)) return r;
  Json& t = *task;
  // From here the task is no longer claimed, so a second result for the same claim fails in
  // HoldsExecution with a 409.
  t["status"] = status;
  std::string now = NowRFC3339();
  t["completed_at"] = now;
  // Texts that this result leaves out are erased, so a summary or error from an earlier attempt
  // does not linger beside the new status.
  for (const char* key : {"summary", "error", "verdict", "ran_runtime", "turn_intent"}) {
    std::string v = Str(c.json, key);
    if (v.empty()) {
      t.erase(key);
    } else {
      t[key] = v;
    }
  }
  // Unlike error, last_failure is not erased when a result brings none, so the last failure stays
  // readable after a later success.
  if (!Str(c.json, "error").empty()) t["last_failure"] = c.json["error"];
  if (c.json.contains("files_touched") && c.json["files_touched"].is_boolean()) {
    t["files_touched"] = c.json["files_touched"];
  }
  if (c.json.value("delivered_earlier_turn", false)) t["delivered_earlier_turn"] = true;
  if (c.json.contains("blocked_actions") && c.json["blocked_actions"].is_array()) {
    t["blocked_actions"] = c.json["blocked_actions"];
  }
  Json& log = State::TaskLog(*c.ws, c.Param("id"));
  if (c.json.contains("changes") && c.json["changes"].is_object()) {
    log["changes"] = c.json["changes"];
    log["changes_state"] = "final";
  }
  // Usage is recorded only when evidence is sent. Each record carries the attempt number set by
  // Claim, so a task finished on its second claim adds one with attempt 2; figures that are absent
  // stay absent and do not become 0.
  if (c.json.contains("evidence") && c.json["evidence"].is_object()) {
    const Json& ev = c.json["evidence"];
    Json usage{{"attempt", t.value("attempts", 0)}};
    if (!Str(c.json, "ran_runtime").empty()) usage["runtime"] = c.json["ran_runtime"];
    for (const char* key : {"tokens_in", "tokens_out", "tokens_cache_read", "tokens_cache_write", "cost_usd",
                            "duration_ms", "usage_observable"}) {
      if (ev.contains(key)) usage[key] = ev[key];
    }
    usage["outcome"] = status;
    usage["at"] = now;
    t["attempt_usage"].push_back(usage);
  }
  Json entry = c.json;
  entry["device"] = c.device;
  entry["at"] = now;
  log["results"].push_back(entry);
  return Ok(Json{{"ok", true}, {"status", status}});
}

Reply Release(Call& c) {
  Reply r;
  Json* task = FindTask(c, &r);
  if (!task) return r;
  if (!Need(c, "reason", kIsString, "文本", &r) || !Need(c, "release_kind", kIsString, "文本", &r)) return r;
  // The kind is checked against a closed list before the claim, so an unknown word gets a 400 and
  // the task stays claimed.
  std::string kind = Str(c.json, "release_kind");
  if (kind != "task_failure" && kind != "runtime_switch" && kind != "user_action") {
    return Fail(400, "release_kind 只能是 task_failure、runtime_switch 或 user_action");
  }
  if (!HoldsExecution(c, *task, &r)) return r;
  Json& t = *task;
  // Puts the task back on the queue. attempts is left alone so that the next Claim counts on from
  // it; the old execution_id also remains, but the status check refuses it until a new claim
  // replaces it.
  t["status"] = "pending";
  t.erase("claimed_by");
  t.erase("claimed_at");
  t["queued_at"] = NowRFC3339();
  std::string ran = Str(c.json, "ran_runtime");
  if (kind == "runtime_switch") {
    // Only a runtime switch is counted here. The runtime that ran joins tried_runtimes once,
    // however often it is tried, while the counter rises each time.
    t["runtime_switches"] = t.value("runtime_switches", 0) + 1;
    if (!ran.empty()) AddUnique(t["tried_runtimes"], ran);
  }
  if (!Str(c.json, "reason_for_model").empty()) t["last_failure_for_model"] = c.json["reason_for_model"];
  Json entry = c.json;
  entry["device"] = c.device;
  entry["at"] = NowRFC3339();
  State::TaskLog(*c.ws, c.Param("id"))["releases"].push_back(entry);
  return Ok(Json{{"ok", true}});
}

Reply PostActivity(Call& c) {
  Reply r;
  if (!FindTask(c, &r)) return r;
  // GetActivity depends on these types: it compares attempt as a number and walks events as a
  // list.
  if (!Need(c, "attempt", kIsInt, "整数", &r) || !Need(c, "events", kIsArray, "列表", &r) ||
      !Need(c, "seq", kIsInt, "整数", &r)) {
    return r;
  }
  Json entry = c.json;
  entry["device"] = c.device;
  State::TaskLog(*c.ws, c.Param("id"))["activity"].push_back(entry);
  return Ok(Json{{"ok", true}});
}

Reply GetActivity(Call& c) {
  Reply r;
  if (!FindTask(c, &r)) return r;
  // A negative value means no filter, so events of all attempts are returned when the query names
  // none.
  long attempt = -1;
  std::size_t limit = 2000;
  // stol and stoul throw both for text without a number and for one out of range; either becomes a
  // 400.
  try {
    if (c.HasQuery("attempt")) attempt = std::stol(c.Query("attempt"));
    if (c.HasQuery("limit")) limit = std::stoul(c.Query("limit"));
  } catch (const std::exception&) {
    return Fail(400, "attempt / limit 不是数字");
  }
  Json events = Json::array();
  for (const auto& post : State::TaskLog(*c.ws, c.Param("id"))["activity"]) {
    if (attempt >= 0 && post.value("attempt", -1L) != attempt) continue;
    for (const auto& ev : post["events"]) {
      // The break leaves only this post's events. The outer loop goes on but adds nothing more, so
      // the oldest stored events up to the limit are returned.
      if (events.size() >= limit) break;
      events.push_back(ev);
    }
  }
  return Ok(Json{{"activity", events}});
}

// --- workspace -----------------------------------------------------------

Reply WorkspaceObject(Call& c) {
  // Read through a const reference, so operator[] cannot create members: every key named below
  // must already be in the workspace. tasks is given as a count, not as records.
  const Json& ws = *c.ws;
  return Ok(Json{{"id", ws["id"]},
                 {"name", ws["name"]},
                 {"created_at", ws["created_at"]},
                 {"local_paths", ws["local_paths"]},
                 {"devices", ws["devices"]},
                 {"tasks", ws["tasks"].size()}});
}

Reply ListAgents(Call& c) {
  Json list = Json::array();
  for (const auto& [id, agent] : (*c.ws)["agents"].items()) list.push_back(agent);
  return Ok(Json{{"agents", list}});
}

Reply PutAgent(Call& c) {
  if (!c.json.is_object()) return Fail(400, "请求体应是执行体记录");
  // The key is the first of id, agent_id and the calling device that is not empty. A later post
  // under the same key replaces the whole record.
  std::string key = Str(c.json, "id");
  if (key.empty()) key = Str(c.json, "agent_id");
  if (key.empty()) key = c.device;
  Json agent = c.json;
  agent["seen_at"] = NowRFC3339();
  (*c.ws)["agents"][key] = agent;
  return Ok(Json{{"ok", true}});
}

Reply Resume(Call& c) {
  (*c.ws)["resumes"][c.device] = NowRFC3339();
  return Ok(Json{{"ok", true}});
}

Reply PutManifest(Call& c) {
  if (!c.json.is_object()) return Fail(400, "请求体应是文件清单");
  std::size_t files = c.json.contains("files") && c.json["files"].is_array() ? c.json["files"].size() : 0;
  // Rounds up to shards of 1000 files: 1000 files give 1, 1001 give 2. An empty or missing list
  // still counts as one shard.
  std::size_t shards = files == 0 ? 1 : (files + 999) / 1000;
  (*c.ws)["manifests"][c.device] = Json{{"manifest", c.json}, {"seq", ++c.state->manifest_seq}, {"at", NowRFC3339()}};
  return Ok(Json{{"shards", shards}});
}

Reply GetManifest(Call& c) {
  const Json& all = (*c.ws)["manifests"];
  std::string device = c.Query("device");
  if (!device.empty()) {
    auto it = all.find(device);
    if (it == all.end()) return Fail(404, "设备 " + device + " 没有推送过文件清单");
    return Ok(Json{{"source_device", device}, {"manifest", (*it)["manifest"]}});
  }
  // The latest manifest of another device; the caller's own when it is the
  // only one.
  std::string best;
  // seq comes from a counter raised at each push, so it orders manifests even when their times are
  // equal. Starting at -1 lets the first one win whatever its number.
  long best_seq = -1;
  bool best_other = false;
  for (const auto& [dev, m] : all.items()) {
    bool other = dev != c.device;
    long seq = m.value("seq", 0L);
    // Another device always beats the caller, and seq decides only between equals. Example: caller
    // A has seq 7, B has 3 and C has 5. A is taken first, B replaces it as another device, then C
    // wins with 5 over 3.
    if ((other && !best_other) || (other == best_other && seq > best_seq)) {
      best = dev;
      best_seq = seq;
      best_other = other;
    }
  }
  if (best.empty()) return Fail(404, "这个工作区还没有文件清单");
  return Ok(Json{{"source_device", best}, {"manifest", all[best]["manifest"]}});
}

// A conflict already put to the user (same devices, path and both states)
// is not raised again.
Reply Conflicts(Call& c) {
  Reply r;
  if (!Need(c, "conflicts", kIsArray, "列表", &r)) return r;
  Json& known = (*c.ws)["conflicts"];
  std::size_t raised = 0;
  for (const auto& conflict : c.json["conflicts"]) {
    Json record{{"device", c.device}, {"source_device", Str(c.json, "source_device")}, {"conflict", conflict}};
    // The whole record is compared, so the same path with a changed state counts as new. Records
    // join the list at once, so a conflict repeated within one body is raised once.
    if (std::find(known.begin(), known.end(), record) != known.end()) continue;
    known.push_back(std::move(record));
    ++raised;
  }
  return Ok(Json{{"raised", raised}});
}

Reply EnvReport(Call& c) {
  if (!c.json.is_object()) return Fail(400, "请求体应是环境报告");
  Json report = c.json;
  report["received_at"] = NowRFC3339();
  (*c.ws)["env_reports"][c.device] = report;
  return Ok(Json{{"ok", true}});
}

Reply ListEmployees(Call& c) {
  return Ok(Json{{"employees", c.ws->value("employees", Json::array())}});
}

Reply GetEnvProvision(Call& c) {
  const Json records = c.ws->value("env_provision", Json::object());
  const std::string device = c.Query("device");
  // A device without a record gets a 200 with a null record, not a 404.
  return Ok(Json{{"record", records.contains(device) ? records[device] : Json()}});
}

// The record is filed under the device_id in the body, not under the calling device, and replaces
// an earlier one.
Reply PutEnvProvision(Call& c) {
  if (!c.json.is_object() || !c.json.contains("device_id") || !c.json["device_id"].is_string()) {
    return Fail(400, "请求体应是环境预置记录");
  }
  (*c.ws)["env_provision"][c.json["device_id"].get<std::string>()] = c.json;
  return Ok(Json{{"ok", true}});
}

// device_id must be present but does not select anything: the instructions belong to the workspace
// as a whole.
Reply EnvInstructions(Call& c) {
  Reply r;
  if (!Need(c, "device_id", kIsString, "文本", &r)) return r;
  return Ok(Json{{"instructions", (*c.ws)["env_instructions"]}});
}

// A chunk plan is also stored under a key made from the content hash of the
// file it plans, so that a restorer can find it from that hash alone.
bool IsChunkPlanUnderFileKey(std::string_view body, const std::string& key) {
  // The last argument turns parse exceptions off. A body that is not JSON yields a discarded
  // value, which is not an object, so ordinary binary content simply returns false.
  Json plan = Json::parse(body.begin(), body.end(), nullptr, false);
  if (!plan.is_object() || !plan.contains("file_hash") || !plan["file_hash"].is_string()) return false;
  return base::Sha256Hex("marrowbay:chunkplan:" + plan["file_hash"].get<std::string>()) == key;
}

Reply PutBlob(Call& c) {
  std::string hash = c.Param("sha");
  if (!IsSha256Hex(hash)) return Fail(400, "内容键应是 64 位小写十六进制的 SHA-256");
  // A digest already computed for the body is reused; otherwise it is hashed here. The chunk plan
  // test runs only on a mismatch, so matching content is not parsed as JSON.
  const std::string got = c.body_sha256.empty() ? base::Sha256Hex(c.body) : c.body_sha256;
  if (got != hash && !IsChunkPlanUnderFileKey(c.body, hash)) {
    return Fail(400, "内容与内容键不符（SHA-256 对不上）");
  }
  // The size must be read before TakeBody hands the content over to the store.
  const std::size_t size = c.body.size();
  if (base::Error e = c.state->PutBlob(Str(*c.ws, "id"), hash, c.TakeBody())) return Fail(500, e.message());
  Reply r = Ok(Json{{"ok", true}, {"size", size}});
  // The reply is marked as changing the state only while no blob directory is set.
  r.changes_state = c.state->blob_dir.empty();
  return r;
}

Reply GetBlob(Call& c) {
  std::string hash = c.Param("sha");
  // A malformed key is answered like an absent blob, with a 404, where PutBlob gives a 400.
  if (!IsSha256Hex(hash)) return Fail(404, "内容不存在：" + hash);
  auto blob = c.state->GetBlob(Str(*c.ws, "id"), hash);
  if (!blob) return Fail(404, "内容不存在：" + hash);
  return Reply{200, std::move(*blob), "application/octet-stream"};
}

// --- outside a workspace -------------------------------------------------

Reply Health(Call&) { return Ok(Json{{"ok", true}}); }

// Creating a workspace and starting a pair session check their callers
// themselves: the account proof is optional and pairing carries its tokens in
// the body.
Reply CreateWorkspace(Call& c) {
  if (c.device.empty()) return Fail(400, "缺少 X-Device-Id");
  std::string principal, principal_ws = c.Header("X-Principal-Workspace");
  // Without the header the workspace is made with no principal. With it, the bearer token must be
  // that of the named workspace, whose principal the new one then inherits.
  if (!principal_ws.empty()) {
    const Json* pws = c.state->Workspace(principal_ws);
    if (!pws || Str(*pws, "token") != c.Bearer()) return Fail(401, "账户凭据不对：令牌不是这个工作区的");
    principal = Str(*pws, "principal");
  }
  if (!c.json.is_object()) return Fail(400, "请求体应是 {local_paths, name}");
  if (c.json.contains("local_paths") && !c.json["local_paths"].is_object()) return Fail(400, "local_paths 不是对象");
  // Reached only after all checks, so a refused call creates nothing. The new token is handed to
  // the caller in this reply.
  std::string id = NewUuid(), token = RandomHex(24);
  Json& ws = c.state->PutWorkspace(id, token, Str(c.json, "name"));
  if (!principal.empty()) ws["principal"] = principal;
  if (c.json.contains("local_paths")) ws["local_paths"] = c.json["local_paths"];
  // Registers the creating device along with the workspace it just made.
  State::AddDevice(ws, c.device);
  return Ok(Json{{"id", id}, {"name", ws["name"]}, {"access_token", token}, {"created_at", ws["created_at"]}}, 201);
}

// Every listed workspace must exist and match its token; a single mismatch refuses the whole
// request before a session is stored.
Reply StartPair(Call& c) {
  Reply r;
  if (!Need(c, "device_id", kIsString, "文本", &r) || !Need(c, "workspaces", kIsArray, "列表", &r)) return r;
  Json refs = Json::array();
  for (const auto& item : c.json["workspaces"]) {
    std::string id = Str(item, "workspace_uuid");
    const Json* ws = c.state->Workspace(id);
    if (!ws || Str(*ws, "token") != Str(item, "access_token")) return Fail(401, "工作区 " + id + " 的令牌不对");
    // The session keeps the id and name but not the access token that was checked. Each workspace
    // starts unclaimed.
    refs.push_back(Json{{"workspace_uuid", id}, {"name", (*ws)["name"]}, {"claimed", false}});
  }
  std::string token = RandomHex(16);
  Json session{{"pair_token", token},
               {"device_id", c.json["device_id"]},
               {"expires_at", NowRFC3339(std::chrono::seconds(600))},
               {"workspaces", refs}};
  // Stored under its own token, so the pair_token in the reply is the key to find the session
  // again. Its expiry is set 600 seconds ahead.
  c.state->pair_sessions[token] = session;
  return Ok(session);
}

}  // namespace

// Builds the complete route list, this file's own first and then those of the other groups. Keep
// specific paths ahead of patterns that would also match them, as the note near the end requires.
std::vector<Route> GatewayRoutes() {
  // A std::string is needed because + cannot join two C string literals.
  const std::string ws = kWs;
  const std::string cmd = ws + "/commands/{id}";
  using A = Access;
  using B = Body;
  std::vector<Route> routes = {
      {"GET", "/api/healthz", A::kPublic, B::kNone, Health},
      {"GET", "/healthz", A::kPublic, B::kNone, Health},
      {"POST", "/api/workspaces", A::kPublic, B::kJson, CreateWorkspace},
      {"POST", "/api/pair/start", A::kPublic, B::kJson, StartPair},
      // The token check of the connection manager sends only Authorization.
      {"GET", ws, A::kWorkspaceToken, B::kNone, WorkspaceObject},
      {"GET", ws + "/commands", A::kWorkspace, B::kNone, ListCommands},
      {"POST", ws + "/commands", A::kWorkspace, B::kJson, CreateCommand},
      {"GET", cmd, A::kWorkspace, B::kNone, GetCommand},
      {"GET", cmd + "/checkpoint", A::kWorkspace, B::kNone, Checkpoint},
      {"GET", cmd + "/changes", A::kWorkspace, B::kNone, GetChanges},
      {"POST", cmd + "/changes", A::kWorkspace, B::kJson, PostChanges},
      {"POST", cmd + "/claim", A::kWorkspace, B::kJson, Claim},
      {"POST", cmd + "/permissions/request", A::kWorkspace, B::kJson, RequestPermissions},
      {"POST", cmd + "/permissions/withdraw", A::kWorkspace, B::kJson, WithdrawPermissions},
      {"POST", cmd + "/boundary/request", A::kWorkspace, B::kJson, RequestBoundary},
      {"POST", cmd + "/progress", A::kWorkspace, B::kJson, Progress},
      {"POST", cmd + "/loop", A::kWorkspace, B::kJson, Loop},
      {"POST", cmd + "/result", A::kWorkspace, B::kJson, Result},
      {"POST", cmd + "/release", A::kWorkspace, B::kJson, Release},
      {"POST", cmd + "/activity", A::kWorkspace, B::kJson, PostActivity},
      {"GET", cmd + "/activity", A::kWorkspace, B::kNone, GetActivity},
      {"GET", ws + "/permissions", A::kWorkspace, B::kNone, Permissions},
      {"GET", ws + "/agents", A::kWorkspace, B::kNone, ListAgents},
      {"POST", ws + "/agents", A::kWorkspace, B::kJson, PutAgent},
      {"POST", ws + "/resume", A::kWorkspace, B::kJson, Resume},
      {"POST", ws + "/files/manifest", A::kWorkspace, B::kJson, PutManifest},
      {"GET", ws + "/files/manifest", A::kWorkspace, B::kNone, GetManifest},
      {"POST", ws + "/conflicts", A::kWorkspace, B::kJson, Conflicts},
      {"POST", ws + "/env/report", A::kWorkspace, B::kJson, EnvReport},
      {"POST", ws + "/env/instructions", A::kWorkspace, B::kJson, EnvInstructions},
      {"GET", ws + "/employees", A::kWorkspace, B::kNone, ListEmployees},
      {"GET", ws + "/env/provision", A::kWorkspace, B::kNone, GetEnvProvision},
      {"POST", ws + "/env/provision", A::kWorkspace, B::kJson, PutEnvProvision},
      {"POST", ws + "/blobs/{sha}", A::kWorkspace, B::kBytes, PutBlob},
      {"PUT", ws + "/blobs/{sha}", A::kWorkspace, B::kBytes, PutBlob},
      {"GET", ws + "/blobs/{sha}", A::kWorkspace, B::kNone, GetBlob},
  };
  for (auto& r : ExecutorRoutes()) routes.push_back(std::move(r));
  for (auto& r : WorkspaceRoutes()) routes.push_back(std::move(r));
  for (auto& r : WorkflowRoutes()) routes.push_back(std::move(r));
  // Last: its /commands/{id}/{verb} must not shadow the routes above. It
  // serves cancel too, for the interventions and the tool channel's child
  // tasks alike (refused once the task has ended).
  for (auto& r : WorkforceRoutes()) routes.push_back(std::move(r));
  return routes;
}

}  // namespace fakes::internal
