/*
 * Puts a claimed task back in the queue when its turn has to stop. HandBack first settles the
 * task's change set, writes it into the checkpoint, then sends the same set with the release.
 * HandBackOnShutdown fills in the fixed texts for the executor's own stop and goes through
 * HandBack. The scheduler is asked about a successor only when there is a text for the next model.
 */
#include "executor/handback.h"

#include <algorithm>

#include "base/json.h"
#include "base/json_fast.h"

#include "executor/loop_services.h"
#include "executor/memory.h"
#include "executor/scheduler.h"
#include "gateway/tasks.h"
#include "vocab/text_util.h"

namespace executor {

std::string ExecutorShutdownModelText() {
  return "上一趟这条任务被**执行体自己的退出**打断了（进程在收尾，不是任务出错）。\n"
         "    **这不是一次失败** —— 没有任何证据说这条任务做不成。\n"
         "    上一趟可能已经改过一部分现场：先核对盘上已经有什么，再决定从哪一步接着做。";
}

gateway::HandoffProbe HandoffProbeOf(Scheduler* scheduler, gateway::Client& c, const vocab::CommandPayload& task) {
  gateway::HandoffProbe note;
  if (scheduler == nullptr) {
    note.why_not = "这台执行体没有调度器（不该发生），问不出来";
    return note;
  }
  platform::CancelToken detached;
  const LocalVerdict v = scheduler->Verdict(detached, c, task);
  std::string ready;
  // The ranking's order decides: with claude as primary, then codex and gemini as backups, the
  // loop stops at codex.
  for (const auto& r : v.ranked) {
    if (r.role == "backup") {
      ready = r.kind;
      break;
    }
  }
  // Also reached when the first backup has an empty kind, since the loop stops there without
  // trying later backups.
  if (ready.empty()) ready = v.fallback_kind;
  for (const auto& r : v.ranked) note.pool.push_back(r.kind);
  if (v.ranked.empty()) note.pool = v.candidate_kinds;
  note.asked = true;
  note.ready = std::string(vocab::text::TrimSpace(ready));
  return note;
}

// This turn's entry wins over an earlier one for the same path: a turn with a.cc and earlier
// changes to a.cc and b.cc give the turn's a.cc, then b.cc.
std::optional<std::string> TaskChangesSoFar(const std::optional<std::string>& turn,
                                            const std::vector<vocab::FileChange>& earlier) {
  if (earlier.empty()) return turn;
  vocab::ChangeSet cs;
  if (turn) {
    base::JsonDoc doc = base::ReadJson(*turn);
    // A change set that cannot be read is returned as it came, without the earlier files.
    if (!doc.ok() || vocab::FromJson(doc.root(), &cs)) return turn;
  }
  if (!cs.files) cs.files.emplace();
  for (const auto& f : earlier) {
    // The search covers entries appended by this loop too, so a path repeated in the earlier list
    // is added once.
    const bool listed = std::any_of(cs.files->begin(), cs.files->end(),
                                    [&](const vocab::FileChange& k) { return k.path == f.path; });
    if (!listed) cs.files->push_back(f);
  }
  if (cs.files->empty()) return turn;
  return base::WriteJson(vocab::ToJson(cs));
}

base::Error HandBack(TurnEnv& env, const Scan* start, const HandBackOf& h) {
  std::optional<std::string> changes;
  if (!h.checkpoint.empty()) {
    changes = TaskChangesSoFar(env.services.look.InterruptedChanges(env.cfg.path, start), env.loop.earlier_changes);
    SaveWorkspaceCheckpoint(env.services.memory, env.cfg, env.out, env.task.id, h.checkpoint, changes.value_or(""));
  }
  gateway::ReleaseRequest r;
  r.release_kind = h.release_kind;
  r.reason = h.reason;
  r.model_reason = h.model_reason;
  r.ran_runtime = h.ran;
  // The move must stay below the checkpoint, which reads the same string.
  r.changes_raw = std::move(changes);
  r.usage = h.usage;
  if (!h.model_reason.empty()) r.handoff = HandoffProbeOf(env.scheduler, env.client, env.task);
  platform::CancelToken detached;
  return gateway::ReleaseWithModelReason(env.client, detached, env.task.id, r);
}

base::Error HandBackOnShutdown(TurnEnv& env, const std::string& kind, const Scan* start,
                               const std::optional<gateway::UsageWire>& usage) {
  Printer& out = env.out;
  out.Line("  ⏏ 执行体正在退出（前端/执行环境离开），这一趟先停下 —— 任务不算失败");
  const std::string reason = "executor_shutdown";
  // The fields are filled by position, so their order in HandBackOf matters. The last one, the
  // checkpoint's reason, makes HandBack collect the changes.
  base::Error e = HandBack(env, start, {"task_failure", reason, ExecutorShutdownModelText(), kind, usage, reason});
  if (e) {
    out.Line("  ⚠️ 交还队列没成功，只好按失败收场: " + Safe(e.message()));
  } else {
    out.Line("     已放回队列 —— 执行体回来（或换一台）之后接着做**同一条**任务，上一趟的进度通过 checkpoint 交给它");
  }
  return e;
}

}  // namespace executor
