/*
 * Turns the verdict on a finished run into effects: terminal lines, progress items, a changed
 * status or an early end of the turn. ActOnOutcome drives it and depends on its order: the
 * plan-only case comes first, then a "done" that the verdict contradicts becomes "failed", and
 * only a failed run can go back to the queue. The two helpers that may end the turn answer false
 * when their request does not go through, and control then falls on to the steps for a failed run.
 * The text builders change nothing outside their result, so tests can call them directly.
 */
#include "turn/outcome_acts.h"

#include <filesystem>

#include "executor/memory.h"
#include "turn/runtime_switch.h"
#include "runtimes/own_auth.h"
#include "vocab/text_util.h"

namespace turn {

// ActOnOutcome calls this only with at least one tier; {"write", "exec"} is joined as
// "write、exec".
std::string ToolChannelUsedEvidence(const std::vector<std::string>& tiers) {
  return "真任务里走通了受控通道（" + vocab::text::Join(tiers, "、") + " 各有 Tool Server 流水在账上）—— 比探针硬的证据";
}

// SwitchForDroppedChannel passes this one string to both the release and the saved decision, so
// the two records give the same reason.
std::string ToolChannelSwitchReason(const std::string& kind, const std::string& why) {
  return "runtime_switch_tool_channel_incompatible: " + kind + " 用不了 MarrowBay 受控工具通道" + "（run 级探针）" + "：" +
         why + " —— 这不是权限问题，写/改/执行只走内建 Tool Server；" + "同一条任务改交给一家已验证过通道的 Runtime。";
}

vocab::CapabilityNeed PlanWriteNeed(const std::string& plan_file, const std::vector<std::string>& task_only) {
  // Only the file name reaches the card: "p/plans/a.md" becomes "a.md", without its folders.
  const std::string base = std::filesystem::path(plan_file).filename().string();
  vocab::CapabilityNeed n;
  n.perm = vocab::PermKey(vocab::tier::kWrite);
  n.klass = vocab::CommandClass(vocab::cls::kUnknown);
  n.evidence = base;
  n.why = "它在只读模式下读完之后判定这条任务要改文件（只写了一份计划 `" + base + "`，工作区一个文件都没动），" +
          "而这台设备没有「写入文件」这一档";
  // With no task-only tiers the sentence about earlier approvals is left out entirely.
  if (!task_only.empty()) {
    std::vector<std::string> labels;
    for (const auto& t : task_only) labels.push_back(vocab::PermKey(t).Label());
    n.why += "。你此前为这条任务批过的「" + vocab::text::Join(labels, "、") +
             "」继续有效 —— 这张是接着跑才发现还缺的档，不是重复问";
  }
  return n;
}

// Approved commands are worded as a part of the allowed ones. A tally with out-of-scope hits
// alone, nothing blocked or approved, still yields an empty account.
GateAccount GateAccountOf(const GateTally& t) {
  GateAccount a;
  if (t.blocked <= 0 && t.approved <= 0) return a;
  a.line = "  🛡 CLI 权限闸：放行 " + std::to_string(t.allowed) + " 条（其中 " + std::to_string(t.approved) +
           " 条是等你点头之后才放的）、拦下 " + std::to_string(t.blocked) + " 条、越界 " +
           std::to_string(t.out_of_scope) + " 次";
  for (const auto& e : t.entries) {
    // A plain allow appears only in the counts, even when its scope flag is set; an approved one
    // gets an item.
    if (e.verdict == "allow" && !e.approved) continue;
    // This must come before the general item below, or the Runtime's own probe would read as a
    // refusal of the user's work. A refused probe with the scope flag set is still listed as an
    // ordinary refusal.
    if (e.verdict != "allow" && !e.scope && runtimes::IsRuntimeSelfProbeCommand(e.command)) {
      a.items.push_back({"CLI 权限闸拦下了 Runtime 自己的环境探测（与这条任务无关）",
                         e.command + " —— " + e.why + "。这是 Runtime 在探测自己跑在哪个编辑器里，不是你交办的事的一部分；" +
                             "它不影响这一趟算不算完成，也不需要你去批任何权限"});
      continue;
    }
    a.items.push_back({"CLI 权限闸：" + e.verdict, e.command + " —— " + e.why});
  }
  return a;
}

namespace {

// Step 5: the run only wrote a plan and the device has no write tier. True
// when the card was raised and the turn ends.
bool AskForWrite(executor::TurnEnv& env, executor::ProgressSink& sink, const executor::RuntimeOutcome& outcome,
                 const OutcomeActsInput& in, const std::vector<std::string>& plan_files) {
  executor::Printer& out = env.out;
  // The fallback name keeps front() off an empty list, which would be undefined behaviour.
  const std::string first = plan_files.empty() ? std::string("plan.md") : plan_files.front();
  base::Result<bool> asked =
      gateway::RequestTaskPermissions(env.client, env.ctx, env.task.id, {PlanWriteNeed(first, in.task_only)});
  if (!asked.ok()) {
    out.Line(
        "  ⚠️ "
        "这条任务要改文件而设备没批「写入文件」，想替你挂一张卡但没问出去（按失败收场）: " +
        executor::Safe(asked.error().message()));
    return false;
  }
  // The request itself succeeded here, but no card was raised; like a failed request, this leaves
  // the turn running.
  if (!*asked) {
    out.Line("  ⚠️ 服务端说这一轮挂不了「写入文件」的卡（已在等 / 已拒过），按失败收场");
    return false;
  }
  out.Line("  ⏸ " + executor::Safe(outcome.why));
  out.Line("     已经在你的手机/Desktop 上挂了一张「写入文件」的卡 —— 批准之后它会接着真干。");
  sink.Push("permission", "这一趟只写了一份计划，没有动文件（DENIED）", outcome.why + "。" + outcome.next_step);
  return true;
}

// Step 8: the Runtime left the controlled tools aside. True when the task
// went back to the queue for another Runtime.
bool SwitchForDroppedChannel(executor::TurnEnv& env, RunToolChannel& channel, executor::ProgressSink& sink,
                             const executor::RuntimeOutcome& outcome, const OutcomeActsInput& in) {
  executor::Printer& out = env.out;
  // Noted before the hand-back, so the finding is recorded even if the release fails.
  channel.NoteDropped(in.kind, in.version, in.granted, outcome.why);
  const std::string reason = ToolChannelSwitchReason(in.kind, outcome.why);
  out.Line("  ⏻ " + in.kind + " TOOL_CHANNEL_INCOMPATIBLE（真任务里观察到），已交还队列换 Runtime（同一 Task ID 继续）");
  sink.Flush();
  // The Runtime may have written with its own tools: the checkpoint and the
  // release carry what changed since the run began.
  const executor::HandBackOf h{
      "runtime_switch", reason,   SwitchModelReason(in.kind, "tool_channel_incompatible", outcome.why),
      in.kind,          in.usage, reason};
  // A set error tests true. Returning false keeps the turn going with the status already "failed".
  if (base::Error e = executor::HandBack(env, in.start, h)) {
    out.Line("  ⚠️ 交还队列没成功，只好按失败收场: " + executor::Safe(e.message()));
    return false;
  }
  out.Line("     已放回队列 —— 这家进入本轮 exclusion，Resolver 继续挑下一家");
  // Reached only after the release succeeded, so no switch is saved for a task that stayed here.
  executor::SaveRuntimeSwitchDecision(env.services.memory, env.cfg, out, env.task.id, in.kind, reason);
  return true;
}

}  // namespace

OutcomeActs ActOnOutcome(executor::TurnEnv& env, RunToolChannel& channel, executor::ProgressSink& sink,
                         const executor::RuntimeOutcome& outcome, const OutcomeActsInput& in, TurnStatus& st) {
  executor::Printer& out = env.out;

  // A tool channel the run really used is a verdict stronger than a probe.
  if (!in.channel_tiers.empty()) {
    channel.NoteUsed(in.kind, in.version, in.channel_tiers, ToolChannelUsedEvidence(in.channel_tiers));
  }

  // The enforcement account: not made, a violation, or passed.
  if (in.enforcement) {
    const std::string summary = executor::Safe(in.enforcement->Summary());
    // The error is tested first: a check that could not be made is shown as a warning, whatever
    // its violated flag says.
    if (!in.enforcement->err.empty()) {
      out.Line("  ⚠️ " + summary);
    } else if (in.enforcement->violated) {
      out.Line("  ⛔︎ " + summary);
      sink.Push("permission", "落盘核对发现越权改动", in.enforcement->detail);
    } else {
      out.Line("  ✓ " + summary);
    }
  }

  // The command gate's account of the run.
  if (in.tally) {
    GateAccount a = GateAccountOf(*in.tally);
    if (!a.line.empty()) out.Line(a.line);
    for (const auto& item : a.items) sink.Push("permission", item.action, item.detail);
  }

  // If no card could be raised, the verdict goes on through the steps below and a "done" can still
  // become "failed".
  if (outcome.rule == "plan_mode_needs_write") {
    if (AskForWrite(env, sink, outcome, in, in.plan_files)) return OutcomeActs::kTurnEnded;
  }

  for (const auto& note : outcome.notes) {
    out.Line("  " + executor::Safe(note));
    sink.Push("permission", "CLI 权限闸拦下了几条命令，但这一趟有交付证据，不按 DENIED 收场", note);
  }

  // A run that had already failed keeps its own failure text; only "done" is rewritten.
  if (st.status == "done" && outcome.IsFailure()) {
    out.Line("  ⛔︎ 终态复核把「已完成」改成了失败（" + outcome.kind + "）：" +
             executor::Safe(outcome.why));
    st.failure = outcome.kind + ": " + outcome.why + "\n下一步：" + outcome.next_step;
    sink.Push("permission", "这一趟不算完成（" + outcome.kind + "）", outcome.why);
    st.status = "failed";
  }

  // Must follow the block above: a "done" run with this rule passes the test only once it has been
  // turned into "failed".
  if (outcome.rule == "tool_channel_dropped_by_runtime" && st.status == "failed") {
    if (SwitchForDroppedChannel(env, channel, sink, outcome, in)) return OutcomeActs::kTurnEnded;
  }
  return OutcomeActs::kGoOn;
}

}  // namespace turn
