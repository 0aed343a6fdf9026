/*
 * Answers a run's dispatch and plan asks, turning each one into a published verdict. Both kinds
 * take the same path: check the ask's own content, read the round task from the gateway, refuse if
 * that task is itself a child, narrow the requested tiers, and look for children made earlier.
 * Only when none fit is budget reserved and the creation handed to EnqueueChildTask or
 * MaterializeWorkflow. That order matters: reuse costs no budget, and a reservation made before a
 * failed creation is given back. Each exit publishes one verdict, since the asking side waits for
 * it by the ask's id.
 */
#include "toolchannel/child_broker.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "gateway/tasks.h"
#include "runtimes/progress_phrases.h"
#include "toolchannel/child_gateway.h"
#include "toolchannel/child_tasks.h"
#include "toolchannel/plan_workflow.h"
#include "vocab/ceiling.h"
#include "vocab/text_util.h"

namespace toolchannel {
namespace {

using vocab::text::Join;
using vocab::text::TrimSpace;
namespace vs = enforce::verdict_state;

// The verdict carries the ask's id so that it can be matched to its question. `output` is filled
// on success, with the child's id or the plan's outcome, and stays empty on a denial. It returns
// void, which lets callers leave with `return Answer(...)`.
void Answer(enforce::ExecGateBroker& b, const std::string& id, std::string_view state, std::string why,
            std::string output = {}) {
  enforce::GateVerdict v;
  v.id = id;
  v.state = std::string(state);
  v.why = std::move(why);
  v.output = std::move(output);
  b.Publish(v);
}

// The round task as the gateway holds it now: its tiers narrowed to its own
// ceiling (a child's Runtime could forge an ask of its own, and the
// gateway answers a child's tiers without its ceiling), and its parent.
struct RoundTask {
  TierSet tiers;
  std::string parent;  // empty: the task is no child
};
// Takes two gateway calls, because the effective tiers come from the permission service while
// ceiling and parent stand on the task record. If either fails the result is an error and the
// caller denies, so no child is ever measured against half-known rights.
base::Result<RoundTask> RoundTaskOf(const ChildTaskServices& s, const platform::CancelToken& ctx,
                                    const std::string& task_id) {
  auto fail = [](const std::string& e) {
    return base::Error::New("沙箱外核对父任务的授权时问不到服务端：" + e);
  };
  gateway::PermsResult p = s.perms->PermissionsFor(ctx, task_id);
  if (p.error) return fail(p.error.message());
  auto task = gateway::CommandState(*s.client, ctx, task_id);
  if (!task.ok()) return fail(task.error().message());
  vocab::TierGrants granted(p.perms.effective.begin(), p.perms.effective.end());
  vocab::TierGrants narrowed = vocab::NarrowByCeiling(granted, task->PermCeiling());
  return RoundTask{TierSet(narrowed.begin(), narrowed.end()), std::string(TrimSpace(task->ParentTaskID()))};
}

// A child task hands no work on: children are one level below the task the
// user gave, so that one task's rounds bound everything it sets going.
std::string NoGrandchildren(const std::string& parent) {
  return "这条任务本身就是 " + ShortId(parent) + " 派出的子任务，子任务不再往下派 —— 这件事你自己做完";
}

// The task's children that are open or done: a round run again asks for
// the children it made before, and gets them rather than a second set.
base::Result<std::vector<vocab::CommandPayload>> ChildrenSoFar(const ChildTaskServices& s,
                                                               const platform::CancelToken& ctx,
                                                               const std::string& task_id) {
  gateway::TaskListResult all = gateway::AllCommands(*s.client, ctx);
  // A failed listing must not pass for an empty one: the caller would find no match and create
  // everything again.
  if (all.error) {
    return base::Error::New("沙箱外查不到这条任务已经派出过哪些子任务（" + all.error.message() +
                            "）—— 查不清就不建，免得同一件事派出两份");
  }
  std::vector<vocab::CommandPayload> out;
  for (auto& c : ChildTasksOf(all.tasks, task_id)) {
    // A child that is neither open nor done is left out, so asking for the same work again creates
    // a new one in its place.
    if (c.Open() || c.status == "done") out.push_back(std::move(c));
  }
  return out;
}

// The child among `children` (not yet taken) made for this text under
// this ceiling; marks it taken.
const vocab::CommandPayload* SameChild(const std::vector<vocab::CommandPayload>& children, std::vector<bool>& taken,
                                       const std::string& text, const std::vector<std::string>& ceiling) {
  // Text is compared trimmed and ceilings normalized on both sides, so that spacing or list form
  // alone does not hide a match.
  const std::string want(TrimSpace(text));
  const std::vector<std::string> want_ceiling = vocab::NormalizeCeiling(ceiling);
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (taken[i] || TrimSpace(children[i].GoalText()) != want) continue;
    if (vocab::NormalizeCeiling(children[i].PermCeiling()) != want_ceiling) continue;
    // One child can stand for one row only. With two rows of equal text and ceiling but a single
    // such child, the first row takes it and the second finds nothing.
    taken[i] = true;
    return &children[i];
  }
  return nullptr;
}

// The plan's tasks as the children made for it before, when every row has
// one; none otherwise.
std::optional<PlanWorkflowOutcome> SamePlan(const std::vector<vocab::CommandPayload>& children,
                                            const WorkflowPlanRequest& req) {
  // All or nothing: the marks live only in this call, and the first row without a child drops the
  // partial match, after which the caller goes on to create the whole plan.
  std::vector<bool> taken(children.size(), false);
  PlanWorkflowOutcome o;
  std::vector<const WorkflowPlanAssignment*> rows;
  for (const auto& a : req.assignments) rows.push_back(&a);
  // The synthesis comes last, so that ordinary assignments pick their children before it does. The
  // pointers refer into `req`, which outlives them.
  if (req.synthesis) rows.push_back(&*req.synthesis);
  for (const WorkflowPlanAssignment* a : rows) {
    const vocab::CommandPayload* c = SameChild(children, taken, a->text, a->perm_ceiling);
    if (c == nullptr) return std::nullopt;
    PlanCreated p;
    p.id = std::string(TrimSpace(c->id));
    // Assignment id and role come from the request, as the match rests on text and ceiling; id,
    // dependencies and ceiling come from the existing child.
    p.assignment_id = a->id;
    p.role = a->role;
    p.depends_on = c->depends_on;
    p.ceiling = vocab::NormalizeCeiling(c->PermCeiling());
    if (a->id == "synthesis") o.synthesis_id = p.id;
    o.created.push_back(std::move(p));
  }
  return o;
}

}  // namespace

// The checks that need no gateway come first, and nothing is created until all of them have
// passed.
void ServeDispatch(const ChildTaskServices& s, enforce::ExecGateBroker& b, const platform::CancelToken& ctx,
                   const enforce::GateAsk& ask) {
  const std::string goal(TrimSpace(ask.command));
  if (goal.empty()) return Answer(b, ask.id, vs::kDenied, "派发请求里没有目标（goal 是空的）");
  if (!s.client || !s.perms) return Answer(b, ask.id, vs::kDenied, "这一趟的执行体不会建子任务（没有派发通道）");
  // The parent is the broker's own task id and not something read from the ask, so an ask cannot
  // attach a child to another task.
  auto round = RoundTaskOf(s, ctx, b.task_id());
  if (!round.ok()) return Answer(b, ask.id, vs::kDenied, round.error().message());
  if (!round->parent.empty()) return Answer(b, ask.id, vs::kDenied, NoGrandchildren(round->parent));
  // One tier too many denies the whole ask instead of being dropped quietly. If the parent holds a
  // and b and the ask names b and c, `refused` is [c] and no child is made.
  NarrowedNeeds n = NarrowChildNeeds(round->tiers, ask.needs);
  if (!n.refused.empty()) {
    return Answer(b, ask.id, vs::kDenied, "子任务的授权不许比父任务宽 —— 父任务没有「" + Join(n.refused, "、") + "」这几档");
  }
  // Reached when the ask names no tier and the parent has none switched on, or when it names only
  // blanks. Going on would send an empty ceiling, which can be read as no ceiling.
  if (n.allowed.empty()) return Answer(b, ask.id, vs::kDenied, "父任务一档都没批到，子任务什么都做不了 —— 不建");
  // EnqueueChildTask strips the text before sending it, so the search for an earlier child has to
  // use the stripped form too.
  const std::string text = vocab::StripChildTaskMeta(goal);
  auto children = ChildrenSoFar(s, ctx, b.task_id());
  if (!children.ok()) return Answer(b, ask.id, vs::kDenied, children.error().message());
  std::vector<bool> taken(children->size(), false);
  // The earlier child's id is returned as a success, so a repeated round gets the same kind of
  // answer as the first time and uses no budget.
  if (const vocab::CommandPayload* same = SameChild(*children, taken, text, n.allowed)) {
    const std::string id(TrimSpace(same->id));
    b.Notice("↺ 这个子 Agent 之前已经派过（" + ShortId(id) + "），沿用它，不再建第二个：" +
             runtimes::ClipDetail(goal));
    return Answer(b, ask.id, vs::kDone, "子任务早已入队（沿用之前派出的那一条；授权上限：" + Join(n.allowed, ",") + "）", id);
  }
  // A returned value means the reservation did not fit; an empty one means the slot is now held.
  // Holding it before the gateway call keeps the count right while the child is being created.
  if (b.ReserveDispatches(1, kChildBudget)) {
    return Answer(b, ask.id, vs::kDenied,
                  "这一趟已经派出 " + std::to_string(kChildBudget) + " 个子 Agent 了 —— 先把手上的收完再派");
  }
  auto child = EnqueueChildTask(*s.client, ctx, text, b.task_id(), n.allowed);
  if (!child.ok()) {
    // The slot must go back here, or failed attempts would use up the round's budget.
    b.ReturnDispatches(1);
    return Answer(b, ask.id, vs::kDenied, "子任务没建成：" + child.error().message());
  }
  b.Notice("🧑\u200d🚀 派了一个子 Agent（" + ShortId(*child) + "）：" + runtimes::ClipDetail(goal));
  Answer(b, ask.id, vs::kDone, "子任务已入队（授权上限：" + Join(n.allowed, ",") + "）", *child);
}

// Follows the steps of ServeDispatch for a list of rows. Every row is checked before anything is
// created, so one bad row denies the plan as a whole.
void ServePlanWorkflow(const ChildTaskServices& s, enforce::ExecGateBroker& b, const platform::CancelToken& ctx,
                       const enforce::GateAsk& ask) {
  auto doc = base::ParseJson(ask.command);
  // A JSON error is carried over as a failed parse, so the single test below covers broken JSON,
  // wrong arguments and missing parts alike.
  base::Result<PlanWorkflowArgs> plan =
      doc.ok() ? ParsePlanWorkflowArgs(*doc) : base::Result<PlanWorkflowArgs>(doc.error());
  if (!plan.ok() || plan->goal.empty() || plan->assignments.empty()) {
    return Answer(b, ask.id, vs::kDenied, "规划请求读不出来（goal / assignments 缺失）");
  }
  if (!s.client || !s.perms) return Answer(b, ask.id, vs::kDenied, "这一趟的执行体不会落成分工图（没有规划通道）");
  auto round = RoundTaskOf(s, ctx, b.task_id());
  if (!round.ok()) return Answer(b, ask.id, vs::kDenied, round.error().message());
  if (!round->parent.empty()) return Answer(b, ask.id, vs::kDenied, NoGrandchildren(round->parent));

  WorkflowPlanRequest req;
  req.goal = plan->goal;
  req.parent_task = b.task_id();
  // Checks one row against the parent's tiers and fills role, text and ceiling. Returns the reason
  // for a denial, or an empty string when the row is good; `id` and `after` are left to the
  // caller, since the synthesis treats them differently.
  auto entry = [&](const PlanAssignmentArg& a, const std::string& label,
                   WorkflowPlanAssignment* out) -> std::string {
    NarrowedNeeds n = NarrowChildNeeds(round->tiers, a.needs);
    if (!n.refused.empty()) return label + " 的授权不许比父任务宽 —— 父任务没有「" + Join(n.refused, "、") + "」这几档";
    if (n.allowed.empty()) return "父任务一档都没批到，拆出去的任务什么都做不了 —— 不建";
    out->role = std::string(TrimSpace(a.role));
    out->text = vocab::StripChildTaskMeta(TrimSpace(a.text));
    out->perm_ceiling = vocab::NormalizeCeiling(n.allowed);
    return {};
  };
  for (std::size_t i = 0; i < plan->assignments.size(); ++i) {
    const PlanAssignmentArg& a = plan->assignments[i];
    WorkflowPlanAssignment w;
    if (std::string why = entry(a, "第 " + std::to_string(i + 1) + " 条分工", &w); !why.empty()) {
      return Answer(b, ask.id, vs::kDenied, why);
    }
    w.id = std::string(TrimSpace(a.id));
    // A row without an id gets its position counted from 1, so the third becomes "3". If another
    // row already uses "3", MaterializeWorkflow refuses the pair before posting.
    if (w.id.empty()) w.id = std::to_string(i + 1);
    w.after = a.after;
    req.assignments.push_back(std::move(w));
  }
  if (plan->synthesis) {
    WorkflowPlanAssignment w;
    if (std::string why = entry(*plan->synthesis, "综合节点", &w); !why.empty()) return Answer(b, ask.id, vs::kDenied, why);
    // This fixed id is how SamePlan recognises the synthesis and how MaterializeWorkflow finds its
    // expected ceiling.
    w.id = "synthesis";
    req.synthesis = std::move(w);
  }
  auto children = ChildrenSoFar(s, ctx, b.task_id());
  if (!children.ok()) return Answer(b, ask.id, vs::kDenied, children.error().message());
  // Comes before the reservation, so that a repeated plan is still answered when the budget is
  // already spent.
  if (std::optional<PlanWorkflowOutcome> same = SamePlan(*children, req)) {
    const std::string n = std::to_string(same->created.size());
    b.Notice("↺ 这份分工之前已经落成过 " + n + " 条子任务（" + GraphSummary(*same) + "），沿用它们，不再建第二份：" +
             runtimes::ClipDetail(TrimSpace(plan->goal)));
    return Answer(b, ask.id, vs::kDone, "分工图早已落成 " + n + " 条子任务（沿用之前建的那一份）", OutcomeJson(*same));
  }
  const int rows = plan->Rows();
  // All rows are reserved in one call, so a plan fits whole or not at all. With a budget of 8 and
  // 6 taken, 3 rows are denied and the message says 2 are left.
  if (auto taken = b.ReserveDispatches(rows, kChildBudget)) {
    return Answer(b, ask.id, vs::kDenied,
                  "这一趟已经派出 " + std::to_string(*taken) + " 个子 Agent，再建 " + std::to_string(rows) + " 条会超过 " +
                      std::to_string(kChildBudget) + " 条的上限（还剩 " + std::to_string(kChildBudget - *taken) +
                      " 条）—— 合并几条，或先把手上的收完");
  }
  auto res = MaterializeWorkflow(*s.client, ctx, req);
  if (!res.ok()) {
    // Must return the same number that was reserved above.
    b.ReturnDispatches(rows);
    return Answer(b, ask.id, vs::kDenied, "分工图没落成：" + res.error().message());
  }
  PlanWorkflowOutcome outcome;
  outcome.synthesis_id = res->synthesis_id;
  for (const auto& c : res->commands) {
    PlanCreated p;
    p.id = c.id;
    p.assignment_id = c.assignment_id;
    p.role = c.employee_role;
    p.depends_on = c.depends_on;
    p.assigned = c.assigned;
    p.ceiling = c.perm_ceiling.value_or(std::vector<std::string>{});
    outcome.created.push_back(std::move(p));
  }
  const std::string n = std::to_string(outcome.created.size());
  b.Notice("🧭 Runtime 把任务拆成了 " + n + " 条子任务（" + GraphSummary(outcome) + "）：" +
           runtimes::ClipDetail(TrimSpace(plan->goal)));
  Answer(b, ask.id, vs::kDone, "分工图已落成 " + n + " 条子任务", OutcomeJson(outcome));
}

// Each handler keeps its own copy of the services, but that copy holds plain pointers: the
// permission broker and the client must outlive the returned map.
std::map<std::string, enforce::AskKindHandler> ChildTaskAskHandlers(ChildTaskServices s) {
  std::map<std::string, enforce::AskKindHandler> kinds;
  kinds[std::string(enforce::ask_kind::kAgentDispatch)] =
      [s](enforce::ExecGateBroker& b, const platform::CancelToken& ctx, const enforce::GateAsk& ask) {
        ServeDispatch(s, b, ctx, ask);
      };
  kinds[std::string(enforce::ask_kind::kWorkflowPlan)] =
      [s](enforce::ExecGateBroker& b, const platform::CancelToken& ctx, const enforce::GateAsk& ask) {
        ServePlanWorkflow(s, b, ctx, ask);
      };
  return kinds;
}

}  // namespace toolchannel
