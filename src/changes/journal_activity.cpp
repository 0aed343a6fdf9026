/*
 * Turns each journal line into one activity event, in the order given, and the guard's refusals
 * into blocked actions. Tool lines pass through ToolJournalEvent, which sorts them by tool into
 * handed-over work, commands and file changes, and asks JournalExecKind what a command was for.
 * Guard entries are mapped separately, since the guard only knows its decision and not how the
 * command ended. The functions keep no state.
 */
#include "changes/journal_activity.h"

#include "changes/stream_reader.h"
#include "runtimes/progress_phrases.h"
#include "toolchannel/command_target.h"
#include "vocab/perm.h"
#include "vocab/text_util.h"

namespace changes {

namespace {

// A tier without a label of its own comes back as its key, so "odd" is shown as "odd".
std::string TierLabel(const std::string& tier) { return vocab::PermKey(tier).Label(); }

}  // namespace

// Only a command that ran can count as a test or a build: one with an exit code, or one that timed
// out. An approval line for "pytest" is therefore a plain command. The shell wrapper is taken off
// first, so that "bash -lc 'go test ./...'" is judged by the inner command.
std::string_view JournalExecKind(const toolchannel::ToolJournalEntry& l) {
  if (l.kind == "approval_ask" || l.kind == "approval_deny") return kind::kCommand;
  if (l.exit_code || l.kind == "timeout") {
    std::string_view k = CommandKind(runtimes::UnwrapShell(vocab::text::TrimSpace(l.command)));
    if (k == kind::kTest) return kind::kVerify;
    if (k == kind::kBuild) return kind::kBuild;
  }
  return kind::kCommand;
}

std::vector<ActivityEvent> ToolJournalActivity(const std::vector<toolchannel::ToolJournalEntry>& lines) {
  std::vector<ActivityEvent> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(ToolJournalEvent(l));
  return out;
}

ActivityEvent ToolJournalEvent(const toolchannel::ToolJournalEntry& l) {
  ActivityEvent e;
  e.ts = l.ts;
  e.detail = toolchannel::ToolJournalDetail(l);
  e.outcome = outcome::kOk;
  if (l.tool == "dispatch" || l.tool == "plan_workflow") {
    // Work handed to child tasks through the channel.
    e.kind = kind::kCommand;
    e.evidence = evidence::kToolCall;
    if (!l.ok) e.outcome = outcome::kFailed;
    return e;
  }
  if (l.tool == "exec") {
    e.kind = JournalExecKind(l);
    e.evidence = evidence::kProcessExec;
    // Set before the kinds are looked at, because the two approval kinds replace it: waiting is
    // unknown and refused is denied, though both lines have ok false.
    if (!l.ok) e.outcome = outcome::kFailed;
    if (l.kind == "timeout") {
      e.note = "前台命令超时，整个进程组已被杀";
    } else if (l.kind == "sudo_exec") {
      e.note = "经执行体在沙箱外以 sudo -n 代跑";
    } else if (l.kind == "approval_ask") {
      e.outcome = outcome::kUnknown;
      e.note = "缺「" + TierLabel(l.tier) + "」，已挂卡等批准";
    } else if (l.kind == "approval_deny") {
      e.outcome = outcome::kDenied;
      e.note = "没批到「" + TierLabel(l.tier) + "」，这一步没有执行";
    } else if (l.kind == "service_start") {
      e.note = "后台服务已起（pid " + std::to_string(l.pid) + "，日志 " + l.log + "）";
    } else if (l.kind == "service_kept" && l.ok) {
      e.note = "任务收尾时后台服务仍在，按交付保留（pid " + std::to_string(l.pid) + "）";
    }
  } else {
    // A file with no image from before the call counts as created. This branch takes every
    // remaining tool, so a refused read also becomes a failed create.
    e.kind = l.before ? kind::kModify : kind::kCreate;
    e.path = l.path;
    e.evidence = evidence::kToolCall;
    if (!l.ok) {
      e.outcome = outcome::kFailed;
      e.note = "这次 " + l.tool + " 没有落盘 —— 屏幕上不该出现它的增删行数";
    }
  }
  return e;
}

std::vector<ActivityEvent> ExecGateActivity(const std::vector<enforce::GateEntry>& lines) {
  std::vector<ActivityEvent> out;
  out.reserve(lines.size());
  for (const auto& g : lines) {
    // Optional fields are written only when set; command, target and verdict are always there.
    base::Json d = base::Json::object();
    if (g.approved) d["approved"] = true;
    if (!g.cap.empty()) d["cap"] = g.cap;
    d["command"] = g.command;
    if (g.scope) d["scope_violation"] = true;
    d["target"] = toolchannel::CommandTarget(g.command);
    if (!g.tier.empty()) d["tier"] = g.tier;
    d["verdict"] = g.verdict;
    if (!g.why.empty()) d["why"] = g.why;
    ActivityEvent e;
    e.ts = g.at;
    e.kind = kind::kCommand;
    e.evidence = evidence::kProcessExec;
    e.detail = base::WriteJson(d);
    // Any verdict other than "allow", an empty one included, is shown as denied.
    // BlockedActionsFromGate differs: it leaves entries with an empty verdict out.
    if (g.verdict == "allow") {
      e.outcome = outcome::kUnknown;
      e.note = "经 CLI 闸放行；退出码与输出不在闸的流水上";
    } else {
      e.outcome = outcome::kDenied;
      e.note = "被 CLI 闸拦下，这一步没有执行";
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<vocab::BlockedAction> BlockedActionsFromGate(const std::vector<enforce::GateEntry>& lines) {
  std::vector<vocab::BlockedAction> out;
  for (const auto& g : lines) {
    if (g.verdict.empty() || g.verdict == "allow") continue;
    vocab::BlockedAction b;
    b.action = g.command;
    b.verdict = g.verdict;
    b.tier = g.tier;
    b.why = g.why;
    b.scope_violation = g.scope;
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace changes
