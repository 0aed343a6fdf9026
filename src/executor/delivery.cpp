/*
 * Sends a finished task's result and saves it locally when it cannot be delivered. ReportWith
 * posts through PostResult; an error that remains goes to KeepUndeliveredConclusion, which prints
 * the reason, asks the gateway for the task's state and writes a checkpoint. Two tests of the
 * error steer this: ReportRejected ends the retries, and ResultRefusedForGood decides whether the
 * post body is kept.
 */
#include "executor/delivery.h"

#include "executor/memory.h"
#include "gateway/http_error.h"
#include "vocab/text_util.h"

namespace executor {
namespace {

// Blank means empty after trimming, so a status made of spaces gets the placeholder too.
std::string Or(const std::string& v, const char* blank) {
  std::string t(vocab::text::TrimSpace(v));
  return t.empty() ? std::string(blank) : t;
}

}  // namespace

bool ReportRejected(const base::Error& err) { return gateway::IsConflict(err); }

// Wider than ReportRejected: a 404 is still tried three times by PostResult, but its body is not
// kept. After a 503 the body is kept for another try.
bool ResultRefusedForGood(const base::Error& err) {
  switch (gateway::HttpStatusOf(err)) {
    case 400:
    case 404:
    case 409:
    case 410:
    case 422:
      return true;
    default:
      return false;
  }
}

base::Error PostResult(gateway::Client& c, const std::string& task_id, const std::string& status,
                       const std::string& summary, const gateway::ResultReport& report) {
  // The posts ignore the executor's stop: a finished turn is still reported.
  platform::CancelToken detached;
  base::Error last;
  for (int i = 0; i < 3; ++i) {
    last = gateway::ReportWithEvidence(c, detached, task_id, status, summary, report);
    if (!last) break;
    if (ReportRejected(last)) return last;
    // The detached token keeps an executor's stop from cutting the pause short.
    c.clock().Wait(detached, std::chrono::seconds(i + 1), std::nullopt);
  }
  // A delivered "failed" leaves the checkpoint in place.
  if (!last && status == "done") ClearRecoveringCheckpoint(c.config(), task_id);
  return last;
}

void ReportWith(WorkspaceMemory& memory, gateway::Client& c, Printer& out, const std::string& task_id, const Conclusion& k) {
  gateway::ResultReport report;
  report.error = k.error;
  report.ran_runtime = k.ran_runtime;
  report.verdict = k.verdict;
  report.files_touched = k.files_touched;
  base::Error last = PostResult(c, task_id, k.status, k.summary, report);
  if (!last) return;
  Conclusion kept = k;
  // Artifacts are dropped from the copy, so a checkpoint written by this route lists none; a
  // direct caller of KeepUndeliveredConclusion keeps its own.
  kept.artifacts.clear();
  KeepUndeliveredConclusion(memory, c, out, task_id, last, kept, report);
}

MemoryCheckpoint UndeliveredCheckpoint(const std::string& task_id, const Conclusion& k,
                                       const std::string& result_body) {
  MemoryCheckpoint cp;
  cp.TaskID = task_id;
  cp.Phase = "report_undelivered";
  std::string summary(vocab::text::TrimSpace(k.summary));
  if (!summary.empty()) cp.Completed = {summary};
  // Blockers start with this fixed sentence; the task's own error, if not blank, comes second.
  cp.Blockers = {"这一趟的结论没能送回服务端（POST /result 被拒或够不着）"};
  std::string err(vocab::text::TrimSpace(k.error));
  if (!err.empty()) cp.Blockers.push_back(err);
  cp.Artifacts = k.artifacts;
  cp.NextAction = "上一趟自报 " + Or(k.status, "（没说状态）") + "、裁决 " + Or(k.verdict, "（没有裁决）") + "、跑在 " +
                   Or(k.ran_runtime, "（没说哪一家）") + "。这条任务若重发，先读这份结论，别把已经做完的再做一遍。";
  cp.UndeliveredResult = result_body;
  return cp;
}

std::string DescribeCommandState(gateway::Client& c, const std::string& task_id) {
  platform::CancelToken detached;
  auto rec = gateway::CommandState(c, detached, task_id);
  // A failed query still yields a sentence, so the caller has a line to print either way.
  if (!rec.ok()) return "命令此刻是什么状态问不出来（" + rec.error().message() + "）。";
  std::string status(vocab::text::TrimSpace(rec->status));
  if (!status.empty()) return "命令此刻停在 " + rec->status + "（刚去服务端问过的，不是猜的）。";
  return "命令此刻是什么状态问不出来（服务端没给状态）。";
}

void KeepUndeliveredConclusion(WorkspaceMemory& memory, gateway::Client& c, Printer& out, const std::string& task_id,
                               const base::Error& last_error, const Conclusion& k,
                               const gateway::ResultReport& report) {
  std::string head = ReportRejected(last_error) ? "结论被服务端拒收（HTTP 409 —— 不是网络问题，再试也是同一个答复）"
                                                : "结论没送回服务端";
  out.Line("  ⚠️ " + head + "：" + Safe(last_error.message()));
  out.Line("     " + Safe(DescribeCommandState(c, task_id)));
  // A result the gateway may still take is kept whole, to be sent again.
  std::string body;
  // An empty body means a checkpoint with nothing to send again; it also holds back the promise of
  // a resend printed below.
  if (!ResultRefusedForGood(last_error)) {
    body = base::WriteJson(gateway::ResultBody(c, task_id, k.status, k.summary, report, false));
  }
  auto path = WriteWorkspaceCheckpoint(memory, c.config(), out, UndeliveredCheckpoint(task_id, k, body));
  if (path) {
    out.Line("     结论已经留在 " + Safe(*path) + " —— 没有随这个进程消失。");
    if (!body.empty()) out.Line("     网关一答应就补送它（这个执行体接着跑的话；或者下一次在这里起来的执行体）。");
  } else {
    out.Line("     ⚠️ 而且这份结论没能落盘（工作区路径为空或写不进去），它就此没了。");
  }
}

}  // namespace executor
