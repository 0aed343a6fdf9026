/*
 * Creates child tasks on the gateway and accepts them only after comparing the answer with what
 * was sent. A single child goes through EnqueueChildTask, a whole plan through
 * MaterializeWorkflow, which builds its request with ToJson and reads the answer with FromJson.
 * Both compare the parent and the normalized ceiling, and on a mismatch cancel what was created
 * before returning an error. A cancel that fails does not change that error; it is only printed
 * for the user.
 */
#include "toolchannel/child_gateway.h"

#include <map>
#include <ostream>
#include <set>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "toolchannel/child_tasks.h"
#include "gateway/tasks.h"
#include "vocab/ceiling.h"
#include "vocab/task.h"
#include "vocab/text_util.h"

namespace toolchannel {
namespace {

using vocab::text::TrimSpace;

// "%v" of a list: its members between square brackets, blank-separated.
std::string ListText(const std::vector<std::string>& v) {
  std::string out(1, '[');
  out.append(vocab::text::Join(v, " ")).push_back(']');
  return out;
}

// Turns a ceiling into one comparable string. Both sides must be normalized first, because [a, b]
// and [b, a] give different text.
std::string Joined(const std::vector<std::string>& v) { return vocab::text::Join(v, ","); }

base::Json AssignmentJson(const WorkflowPlanAssignment& a) {
  base::Json j = base::Json::object();
  if (!a.id.empty()) j["id"] = a.id;
  j["role"] = a.role;
  j["text"] = a.text;
  if (!a.after.empty()) j["after"] = base::Json(a.after);
  if (!a.perm_ceiling.empty()) j["perm_ceiling"] = base::Json(a.perm_ceiling);
  return j;
}

// Lenient by design of its checks: a missing key or a value that is no list gives an empty result,
// and members that are not strings are skipped, so ["a", 3, "b"] reads as a and b.
std::vector<std::string> Strings(const base::Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A missing key and a value of the wrong type both read as empty. MaterializeWorkflow later
// refuses a command whose id came out blank.
std::string Str(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Posts the child, then reads parent and ceiling back from the task in the answer. The id is
// handed out only if both match; a successful POST alone is not enough, since a gateway may accept
// the request and ignore fields it does not know.
base::Result<std::string> EnqueueChildTask(gateway::Client& c, const platform::CancelToken& ctx,
                                           const std::string& text, const std::string& parent,
                                           const std::vector<std::string>& ceiling_in) {
  const std::vector<std::string> ceiling = vocab::NormalizeCeiling(ceiling_in);
  auto url = c.Url("/commands");
  if (!url.ok()) return url.error();
  base::Json body = base::Json::object();
  body["parent_task"] = parent;
  body["perm_ceiling"] = base::Json(ceiling);
  body["text"] = vocab::StripChildTaskMeta(text);
  std::string answer;
  if (base::Error e = c.Do(gateway::Ctx{ctx, std::nullopt}, "POST", *url, &body, &answer, nullptr,
                           gateway::kRecordAnswerCap)) {
    return e;
  }
  auto task = vocab::DecodeTask(answer);
  if (!task.ok()) return task.error();
  std::string id(TrimSpace(task->id));
  // Without an id there is nothing that could be cancelled, so this returns straight away.
  if (id.empty()) return base::Error::New("服务端建出来的子任务没有 id");
  const std::string echoed_parent = task->ParentTaskID();
  // Normalized like the ceiling that was sent, so that the two can be compared as joined text.
  const std::vector<std::string> echoed = vocab::NormalizeCeiling(task->PermCeiling());
  // A ceiling is never empty here: an empty one would read as "no ceiling"
  // to a gateway that drops empty lists.
  if (echoed_parent == TrimSpace(parent) && task->PermCeiling() && !echoed.empty() && Joined(echoed) == Joined(ceiling)) {
    return id;
  }
  // Cancel first, then report: the task already exists and could be run without the limits it was
  // meant to have.
  CancelOrphanChild(c, ctx, id);
  return base::Error::New("这台服务端没有收下子任务的父子关系/授权上限（回显 parent=" + base::Quote(echoed_parent) +
                          " ceiling=" + ListText(echoed) + "，应当是 parent=" + base::Quote(parent) +
                          " ceiling=" + ListText(ceiling) +
                          "）—— 多半是服务端版本比 CLI 老。没有授权上限的子任务会拿到设备级授权，所以这一趟按拒绝处理，"
                          "刚建出来的那条已经尽力撤掉");
}

// Each of the three steps, checking the id, building the address and posting, leaves its failure
// in `err`, so there is one place that reports it. Nothing is returned, because callers are
// already on their way out with an error of their own.
void CancelOrphanChild(gateway::Client& c, const platform::CancelToken& ctx, const std::string& id) {
  base::Error err;
  // The id came from the gateway's answer and becomes part of a URL path, so it is checked before
  // use.
  if (base::Error e = gateway::CheckTaskID(id)) {
    err = e;
  } else if (auto url = c.Url("/commands/" + id + "/cancel"); !url.ok()) {
    err = url.error();
  } else {
    std::string ignored;
    err = c.Do(gateway::Ctx{ctx, std::nullopt}, "POST", *url, nullptr, &ignored, nullptr, gateway::kSmallAnswerCap);
  }
  if (!err) return;
  // Id and message can hold text from the gateway, so both pass through NeutralizeControls before
  // they reach the terminal.
  c.out() << "  ⚠️ 子任务 " << base::NeutralizeControls(ShortId(id)) << " 的父子关系没落上，想撤掉它也没撤成（"
          << base::NeutralizeControls(err.message())
          << "）—— 它会作为一条普通任务被执行，需要的话去界面上取消\n";
  c.out().flush();
}

base::Json ToJson(const WorkflowPlanRequest& r) {
  base::Json j = base::Json::object();
  j["goal"] = r.goal;
  base::Json list = base::Json::array();
  for (const auto& a : r.assignments) list.push_back(AssignmentJson(a));
  j["assignments"] = std::move(list);
  if (r.synthesis) j["synthesis"] = AssignmentJson(*r.synthesis);
  j["allow_unassigned"] = r.allow_unassigned;
  j["parent_task"] = r.parent_task;
  return j;
}

// Appends to `out->commands`, so `out` should start empty. Missing or null `commands` counts as a
// valid answer with no tasks; MaterializeWorkflow decides what that means.
base::Error FromJson(const base::Json& j, WorkflowPlanResult* out) {
  if (!j.is_object()) return base::Error::New("服务端的分工图回答不是一个对象");
  out->synthesis_id = Str(j, "synthesis_id");
  auto cmds = j.find("commands");
  if (cmds == j.end() || cmds->is_null()) return {};
  if (!cmds->is_array()) return base::Error::New("服务端的分工图回答里 commands 不是列表");
  for (const auto& c : *cmds) {
    if (!c.is_object()) return base::Error::New("服务端的分工图回答里有一条任务不是对象");
    WorkflowPlanCommand w;
    w.id = Str(c, "id");
    w.assignment_id = Str(c, "assignment_id");
    w.employee_role = Str(c, "employee_role");
    auto as = c.find("assigned");
    // Only a JSON true counts; a missing value or the string "true" gives false.
    w.assigned = as != c.end() && as->is_boolean() && as->get<bool>();
    w.depends_on = Strings(c, "depends_on");
    w.parent_task = Str(c, "parent_task");
    // Keeps "no ceiling given" apart from "an empty list given": the field stays unset unless the
    // answer holds a list.
    if (auto pc = c.find("perm_ceiling"); pc != c.end() && pc->is_array()) w.perm_ceiling = Strings(c, "perm_ceiling");
    out->commands.push_back(std::move(w));
  }
  return {};
}

namespace {

// Every task the answer names, the synthesis included when it is not listed.
void CancelAll(gateway::Client& c, const platform::CancelToken& ctx, const WorkflowPlanResult& res) {
  // Starts as true when there is no synthesis id, which makes the extra cancel at the end a no-op.
  // Otherwise it turns true once a command with that id is seen, so the synthesis is not cancelled
  // twice.
  bool synthesis_listed = res.synthesis_id.empty();
  for (const auto& cmd : res.commands) {
    synthesis_listed = synthesis_listed || cmd.id == res.synthesis_id;
    if (!TrimSpace(cmd.id).empty()) CancelOrphanChild(c, ctx, std::string(TrimSpace(cmd.id)));
  }
  if (!synthesis_listed) CancelOrphanChild(c, ctx, res.synthesis_id);
}

// `n` is the number of commands in the answer, all of which the caller has just tried to cancel;
// `what` adds the reason when the assignment id itself was the problem.
std::string EchoError(const WorkflowPlanCommand& cmd, const std::vector<std::string>& echoed,
                      const WorkflowPlanRequest& req, const std::vector<std::string>& expected, std::size_t n,
                      const std::string& what) {
  return "这台服务端没有收下子任务的父子关系/授权上限（" + cmd.assignment_id + " 回显 parent=" +
         base::Quote(cmd.parent_task) + " ceiling=" + ListText(echoed) + "，应当是 parent=" +
         base::Quote(req.parent_task) + " ceiling=" + ListText(expected) + what +
         "）—— 多半是服务端版本比 CLI 老。没有授权上限的子任务会拿到设备级授权，所以这一趟按拒绝处理，刚建出来的 " +
         std::to_string(n) + " 条已经尽力撤掉";
}

}  // namespace

// Works in three stages: record the ceiling expected for each id, post the plan, then check the
// answer row by row and finally for completeness.
base::Result<WorkflowPlanResult> MaterializeWorkflow(gateway::Client& c, const platform::CancelToken& ctx,
                                                     const WorkflowPlanRequest& req) {
  // Expected ceilings by assignment id; two assignments of one id could not
  // be told apart in the answer.
  std::map<std::string, std::vector<std::string>> expected;
  for (const auto& a : req.assignments) {
    // `emplace` reports false for an id already present. The name "synthesis" is refused even
    // without a synthesis in the plan, as the assignment below would otherwise overwrite that
    // row's ceiling.
    if (!expected.emplace(a.id, vocab::NormalizeCeiling(a.perm_ceiling)).second || a.id == "synthesis") {
      return base::Error::New("分工的 id 重复了（" + a.id + "）—— 每一条分工要有自己的 id，综合节点占用 synthesis");
    }
  }
  if (req.synthesis) expected["synthesis"] = vocab::NormalizeCeiling(req.synthesis->perm_ceiling);
  auto url = c.Url("/workflows");
  if (!url.ok()) return url.error();
  base::Json body = ToJson(req);
  base::Json answer;
  if (base::Error e = c.DoJson(gateway::Ctx{ctx, std::nullopt}, "POST", *url, &body, &answer,
                               gateway::kRecordAnswerCap)) {
    return e;
  }
  WorkflowPlanResult res;
  if (base::Error e = FromJson(answer, &res)) return e;
  // An answer may name a synthesis task while listing no commands; that task has not been checked,
  // so it is cancelled too.
  if (res.commands.empty()) {
    if (!res.synthesis_id.empty()) CancelAll(c, ctx, res);
    return base::Error::New("服务端没有建出任何一条任务");
  }
  std::set<std::string> seen;
  bool synthesis_listed = res.synthesis_id.empty();
  for (const auto& cmd : res.commands) {
    synthesis_listed = synthesis_listed || cmd.id == res.synthesis_id;
    const std::vector<std::string> echoed = vocab::NormalizeCeiling(cmd.perm_ceiling);
    auto want = expected.find(cmd.assignment_id);
    // For an unknown id the empty list only serves the error text; `what` is set below and already
    // fails the row.
    const std::vector<std::string> expect = want == expected.end() ? std::vector<std::string>{} : want->second;
    std::string what;
    if (want == expected.end()) {
      what = "；这条分工不是这次派出去的";
    } else if (!seen.insert(cmd.assignment_id).second) {
      what = "；这条分工回了不止一次";
    }
    // The test for an empty echo is needed on its own: if a row was sent without a ceiling and
    // came back without one, both joined strings would be "" and compare equal.
    const bool ok = what.empty() && TrimSpace(cmd.parent_task) == TrimSpace(req.parent_task) && !echoed.empty() &&
                    Joined(echoed) == Joined(expect) && !TrimSpace(cmd.id).empty();
    if (!ok) {
      // One bad row cancels every task of the answer, including those that already passed, so no
      // partial plan is left behind.
      CancelAll(c, ctx, res);
      return base::Error::New(EchoError(cmd, echoed, req, expect, res.commands.size(), what));
    }
  }
  // The loop rules out unknown and repeated ids but cannot notice a missing one. If 4 were sent
  // and 3 good ones came back, each row passes and only 3 against 4 shows the gap. A synthesis id
  // outside the list fails as well, since its ceiling was never compared.
  if (seen.size() != expected.size() || !synthesis_listed) {
    CancelAll(c, ctx, res);
    return base::Error::New("服务端建出来的分工图不全（送去 " + std::to_string(expected.size()) + " 条，回来 " +
                            std::to_string(seen.size()) + " 条" +
                            (synthesis_listed ? "" : "，综合节点不在回答里") +
                            "）—— 缺的那几条核对不了授权上限，这一趟按拒绝处理，刚建出来的 " +
                            std::to_string(res.commands.size()) + " 条已经尽力撤掉");
  }
  return res;
}

}  // namespace toolchannel
