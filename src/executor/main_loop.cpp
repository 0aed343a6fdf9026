/*
 * Runs the turns of one claimed task in sequence over a single LoopContext that lives as long as
 * the call. Each pass runs a turn, waits for the environment pre-check, folds the result into the
 * ledger and posts it, then decides whether another turn may start. The ledger is posted before
 * the stop and yield checks, so leaving by either still hands over the turn just finished.
 */
#include "executor/main_loop.h"

#include <limits>

#include "executor/loop_services.h"
#include "executor/next_step.h"
#include "gateway/tasks.h"

namespace executor {

LoopContext NewLoopContext(const vocab::CommandPayload& task) {
  LoopContext lc;
  if (task.loop) lc.state = *task.loop;
  lc.requirement_segment = static_cast<int>(task.follow_ups.size());
  return lc;
}

// The order counts: token counts enter the ledger before ShouldCompact is asked, and the last-turn
// record is filled at the end so its turn number is the updated one.
void ObserveTurn(LoopContext& lc, const TurnResult& r, const base::Time& now) {
  vocab::LoopState& st = lc.state;
  st.Observe(r.verdict, r.files_changed, r.evidence_actions, now);
  NoteExecVerification(&lc, r.verifications_passed, r.verifications_failed, r.files_changed);
  lc.verify_step_turn = r.code == kCheckPlanStep;
  // Stays at the largest int, since adding one there would be signed overflow.
  if (r.code == kRetryAfterFailure && st.content_recoveries < std::numeric_limits<int>::max()) ++st.content_recoveries;
  lc.progress_seq = r.progress_seq;
  if (r.plan) st.AdoptPlan(*r.plan);
  st.ObserveContext(r.input_tokens, r.cache_read_tokens, r.usage_observable);
  lc.compact_next_turn = st.ShouldCompact(lc.budget);
  if (lc.compact_next_turn) st.Compacted();
  lc.last = LastTurn{r.verdict, r.summary, r.error, r.reason, r.session_id, st.turns};
}

// An unreadable record is a reason to yield, not to carry on.
std::string LoopMustYield(const platform::CancelToken& ctx, gateway::Client& c, const std::string& task_id) {
  auto rec = gateway::CommandState(c, ctx, task_id);
  if (!rec.ok()) return "读不到这条任务此刻的状态（" + rec.error().message() + "）—— 不猜，让出";
  if (rec->id.empty() && rec->status.empty()) return "这条任务在服务端已经不见了";
  if (rec->status != "claimed") return "它已经不是「执行中」了（现在是 " + rec->status + "）";
  if (!rec->control.empty()) return "用户下了干预（" + rec->control + "）";
  std::string mine = c.ExecutionOf(task_id);
  // Compared only when both ids are known; a missing one on either side is no proof that the task
  // was taken back.
  if (!mine.empty() && !rec->execution_id.empty() && rec->execution_id != mine) {
    return "这一趟已经被回收过，服务端手上是另一枚 execution（" + rec->execution_id + " ≠ " + mine + "）";
  }
  return {};
}

void SettleEnvPreCheck(TurnEnv& env) {
  if (!env.loop.env_pending) return;
  // The field is cleared before the wait, so a second call returns at once; a moved-from
  // std::function is not guaranteed to be empty, hence the explicit nullptr.
  std::function<void()> wait = std::move(env.loop.env_pending);
  env.loop.env_pending = nullptr;
  wait();
}

void RunMainLoop(const LoopServices& services, const platform::CancelToken& ctx, gateway::Client& c, Printer& out, Scheduler* scheduler,
                 const RuntimeChoice& choice, const vocab::CommandPayload& task, std::shared_ptr<PreRunLook> look,
                 std::function<void()> env_pending) {
  LoopContext lc = NewLoopContext(task);
  lc.early_look = std::move(look);
  lc.env_pending = std::move(env_pending);
  while (true) {
    lc.children_brief = services.tool_server.ChildrenBrief(ctx, c, task.id, lc.seen_children);
    TurnEnv env{ctx, c, c.config(), scheduler, lc, choice, task, out, services};
    TurnResult r = services.turn.Run(env);
    // Comes before the test of `another`, so a turn that settles the task also leaves no pre-check
    // running behind it.
    SettleEnvPreCheck(env);
    if (!r.another) return;
    ObserveTurn(lc, r, base::Time::NowUTC());
    // Posts that conclude a turn ignore the executor's stop.
    platform::CancelToken detached;
    gateway::SaveLoopState(c, detached, task.id, lc.state);
    if (ctx.Cancelled()) {
      out.Line("  ⏹ 执行体正在退出，主循环不再起下一轮（这条任务仍在本执行体手上，由 watchdog 或重启后的 reportOrphans 收尾）");
      return;
    }
    std::string why = LoopMustYield(ctx, c, task.id);
    if (!why.empty()) {
      out.Line("  ⏹ 主循环让出这条任务：" + Safe(why));
      return;
    }
  }
}

}  // namespace executor
