// marrowbay_dispatch and marrowbay_plan_workflow on the tool server's side.
#include "toolchannel/child_asks.h"

#include "enforce/asks.h"
#include "toolchannel/child_tasks.h"
#include "toolchannel/journal.h"
#include "toolchannel/plan_workflow.h"
#include "toolchannel/server.h"
#include "vocab/text_util.h"

namespace toolchannel {
namespace {

using vocab::text::TrimSpace;

constexpr std::string_view kDispatchWhy = "Runtime 要派一个子 Agent；沙箱内没有凭据，由执行体去建这条子任务";
constexpr std::string_view kPlanWhy = "Runtime 给出了分工；沙箱内没有凭据，由执行体去把它落成子任务";

// Sends one ask through the gate and waits for the answer. An empty reason in the reply means the
// verdict is filled in; a non-empty one is the failure text and the verdict must not be read. The
// ask is taken by value because the wait and the time are stamped on it here.
ChildAskReply RoundTrip(const enforce::GateContext* ctx, enforce::GateAsk ask, int64_t wait_sec,
                        std::string_view not_done) {
  if (!ctx || TrimSpace(ctx->task_id).empty() || TrimSpace(ctx->broker_req).empty() ||
      TrimSpace(ctx->broker_out).empty()) {
    return {"这一趟没有判决通道 —— 子任务只能由沙箱外的执行体去建，而这里找不到它", {}};
  }
  // A caller's wait of 0 or less falls back to the context's timeout: 0 with a configured 120
  // waits 120 seconds. If that isn't positive either, nothing is sent.
  if (wait_sec <= 0) wait_sec = ctx->wait_timeout_sec;
  if (wait_sec <= 0) return {"这一趟不等沙箱外的回话（wait_timeout_sec=0）", {}};
  ask.wait_sec = wait_sec;
  ask.at = base::Time::Now();
  enforce::RoundTrip rt = enforce::ExecGuardRoundTrip(*ctx, nullptr, std::move(ask));
  // Has to come before the verdict is dereferenced below.
  if (!rt.reason.empty()) return {rt.reason, {}};
  // An answer in any state but done is a failure too, and its state is quoted in the text.
  if (rt.verdict->state != enforce::verdict_state::kDone) {
    return {std::string(not_done) + "（" + rt.verdict->state + "）", {}};
  }
  return {"", *rt.verdict};
}

// Appends why permissions were cut, when a reason is known, so the Runtime can tell a refusal from
// a mistake of its own.
std::string WithReason(std::string text, const std::string& perms_reason) {
  if (!perms_reason.empty()) text += " —— " + perms_reason;
  return text;
}

}  // namespace

// The goal travels in the command field, and the allowed permissions become the needs of the ask.
ChildAskReply ExecGuardRequestDispatch(const enforce::GateContext* ctx, const std::string& goal,
                                       const std::vector<std::string>& allowed, int64_t wait_sec) {
  enforce::GateAsk ask;
  ask.command = std::string(TrimSpace(goal));
  ask.why = std::string(kDispatchWhy);
  ask.kind = std::string(enforce::ask_kind::kAgentDispatch);
  ask.needs = allowed;
  return RoundTrip(ctx, std::move(ask), wait_sec, "执行体回的不是派发结果");
}

// The JSON goes out unchanged in the command field, and the needs of the ask itself stay empty.
ChildAskReply ExecGuardRequestPlanWorkflow(const enforce::GateContext* ctx, const std::string& plan_json,
                                           int64_t wait_sec) {
  enforce::GateAsk ask;
  ask.command = plan_json;
  ask.why = std::string(kPlanWhy);
  ask.kind = std::string(enforce::ask_kind::kWorkflowPlan);
  return RoundTrip(ctx, std::move(ask), wait_sec, "执行体回的不是落地结果");
}

// Runs the local checks first, so a bad request is turned down without a round trip. Every failure
// comes back as an error result for the Runtime to read.
ToolResult ToolServer::DispatchChild(std::string_view goal_arg, const std::vector<std::string>& needs) {
  const std::string goal(TrimSpace(goal_arg));
  if (goal.empty()) return {"缺少 goal —— 派子 Agent 要给它一段完整的目标", true};
  NarrowedNeeds n = NarrowChildNeeds(granted_, needs);
  // One refused permission fails the whole call; the child isn't quietly sent off with less than
  // was asked.
  if (!n.refused.empty()) {
    return {WithReason("子任务的授权不许比派它的这条任务更宽 —— 你要的「" + vocab::text::Join(n.refused, "、") +
                           "」这一趟没有批到",
                       perms_reason_),
            true};
  }
  // Reached when nothing was refused but nothing is left to grant either.
  if (n.allowed.empty()) {
    return {WithReason("这一趟一档权限都没批到，派出去的子 Agent 什么都做不了 —— 不派", perms_reason_), true};
  }
  // The 0 selects the context's own wait timeout.
  ChildAskReply r = ExecGuardRequestDispatch(gate(), goal, n.allowed, 0);
  if (!r.reason.empty()) {
    return {"派不出子任务：" + r.reason + "。**这条任务本身没有失败** —— 你自己接着做，或者稍后再试", true};
  }
  std::string id(TrimSpace(r.verdict.output));
  // A done verdict can still carry a blank output, and without an id there is no child to report.
  if (id.empty()) return {"执行体回了一个空的子任务 id —— 没派成，你自己接着做", true};
  return {"已派出子任务 " + id + "（授权上限：" + vocab::text::Join(n.allowed, ",") + "）。" +
              "它在后台跑，**别在这里等** —— 接着做你手上的事，它跑完的结论会在后面的轮次里交给你。",
          false};
}

// Checks the whole plan before anything is sent, so one bad row means no child is asked for at
// all.
ToolResult ToolServer::PlanChildren(const ToolArgs& args) {
  auto parsed = ParsePlanWorkflowArgs(args.json());
  if (!parsed.ok()) return {parsed.error().message(), true};
  PlanWorkflowArgs& plan = *parsed;
  // The goal is taken from the raw arguments and trimmed, replacing whatever the parser stored.
  plan.goal = std::string(TrimSpace(args.Text("goal")));
  if (plan.goal.empty()) return {"缺少 goal —— 拆解要先说清整个目标", true};
  if (plan.assignments.empty()) {
    return {"assignments 是空的 —— 至少给一条分工（一个人能干完就别拆，自己做）", true};
  }
  // A plan of exactly kChildBudget rows still passes.
  if (plan.Rows() > kChildBudget) {
    return {WithReason("这一次要建 " + std::to_string(plan.Rows()) + " 条任务，超过一趟最多 " +
                           std::to_string(kChildBudget) + " 条的预算 —— 合并几条，或者先把最要紧的派出去",
                       perms_reason_),
            true};
  }
  // Pairs a label for error texts with a pointer into plan, so plan.assignments must not grow or
  // move while these rows are in use. Labels count from 1: index 0 is reported as row 1.
  std::vector<std::pair<std::string, const PlanAssignmentArg*>> rows;
  for (std::size_t i = 0; i < plan.assignments.size(); ++i) {
    rows.emplace_back("第 " + std::to_string(i + 1) + " 条分工", &plan.assignments[i]);
  }
  // The optional synthesis node obeys the same rules as an ordinary assignment.
  if (plan.synthesis) rows.emplace_back("综合节点", &*plan.synthesis);
  for (const auto& [label, a] : rows) {
    if (TrimSpace(a->role).empty() || TrimSpace(a->text).empty()) {
      return {label + " 缺 role 或 text —— 每一条都要写清「谁、做什么、落什么产物」", true};
    }
    // The result serves only as a check here; the plan keeps the needs as they were parsed.
    NarrowedNeeds n = NarrowChildNeeds(granted_, a->needs);
    if (!n.refused.empty()) {
      return {WithReason(label + " 的授权不许比派它的这条任务更宽 —— 你要的「" + vocab::text::Join(n.refused, "、") +
                             "」这一趟没有批到",
                         perms_reason_),
              true};
    }
    if (n.allowed.empty()) {
      return {WithReason("这一趟一档权限都没批到，拆出去的任务什么都做不了 —— 不拆", perms_reason_), true};
    }
  }
  // All rows go out in a single ask with a single answer.
  ChildAskReply r = ExecGuardRequestPlanWorkflow(gate(), PlanWorkflowJson(plan), 0);
  if (!r.reason.empty()) {
    return {"拆不成：" + r.reason +
                "。**这条任务本身没有失败** —— 你自己接着做，或者只派得出去的那部分改用 marrowbay_dispatch",
            true};
  }
  auto outcome = DecodeOutcome(r.verdict.output);
  // An unreadable answer and a readable one that created nothing are treated alike, as a failed
  // split.
  if (!outcome.ok() || outcome->created.empty()) return {"执行体回了一份读不出的结果 —— 没拆成，你自己接着做", true};
  return {RenderOutcome(*outcome), false};
}

// Records the outcome of one call. The error field is filled only on failure, with the same text
// the Runtime receives.
void ToolServer::JournalChildCall(std::string_view tool, std::string_view goal, const ToolResult& r) {
  ToolJournalEntry e;
  e.tool = std::string(tool);
  e.command = std::string(TrimSpace(goal));
  e.ok = !r.is_error;
  if (r.is_error) e.err = r.text;
  AppendToolJournal(journal_, std::move(e));
}

// Journals after the call whatever its outcome, so requests refused by the local checks are
// recorded too.
ToolResult ToolServer::DoDispatch(std::string_view goal, const std::vector<std::string>& needs) {
  ToolResult r = DispatchChild(goal, needs);
  JournalChildCall("dispatch", goal, r);
  return r;
}

ToolResult ToolServer::DoPlanWorkflow(const ToolArgs& args) {
  ToolResult r = PlanChildren(args);
  // Reads the goal from the arguments again, because a call whose plan failed to parse has no
  // parsed goal to log.
  JournalChildCall("plan_workflow", args.Text("goal"), r);
  return r;
}

}  // namespace toolchannel
