#include "platform/step_trace.h"
#include "executor/drain.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>

#include "executor/delivery.h"
#include "executor/env_precheck.h"
#include "executor/handback.h"
#include "executor/loop_services.h"
#include "executor/look_start.h"
#include "executor/lost_claim.h"
#include "executor/main_loop.h"
#include "executor/pre_run_look.h"
#include "executor/task_queue.h"
#include "executor/terminal_plain.h"
#include "gateway/tasks.h"

namespace executor {
namespace {

// The claim's record (which tells a later start-up of this device that the
// task was claimed by this process), written on a worker beside the choice
// of the Runtime. Lines printed through out() are held until the record is
// written, so that its warning comes first, as when the two ran one after
// the other; Wait() (at the latest the destructor) lets the task go on only
// once the record is in place.
class ClaimRecording {
 public:
  ClaimRecording(DrainDeps& d, const vocab::CommandPayload& task) : out_(d.out, Printer::Held{}) {
    const front::Config& cfg = d.client.config();
    done_ = std::async(std::launch::async, [this, &d, ws = cfg.ws, device = cfg.device, id = task.id] {
      if (auto err = d.claims.Record(ws, device, id)) {
        d.out.Line("  ⚠️ 认领记录没写下（本设备别的执行体重启时可能把它当成遗留命令）: " + Safe(err.message()));
      }
      out_.Release();
    });
  }
  ~ClaimRecording() { Wait(); }
  ClaimRecording(const ClaimRecording&) = delete;
  ClaimRecording& operator=(const ClaimRecording&) = delete;

  Printer& out() { return out_; }
  void Wait() {
    if (done_.valid()) done_.get();
  }

 private:
  Printer out_;
  std::future<void> done_;
};

// The claim decision and the claim. True when this executor now holds the
// task; `look` is then the look at the workspace for its first turn, started
// beside the claim's request (it only reads the folder; a refused claim
// drops it). The claim is recorded by the caller (ClaimRecording).
bool DecideAndClaim(const platform::CancelToken& ctx, DrainDeps& d, Scheduler& scheduler,
                    const vocab::CommandPayload& task, std::shared_ptr<PreRunLook>& look) {
  LocalVerdict v = scheduler.Verdict(ctx, d.client, task);
  if (!ShouldClaim(v)) {
    std::string line = scheduler.DescribeVerdict(task.id, v);
    if (!line.empty()) d.out.Line(line);
    return false;
  }
  platform::trace::Step("claim");
  look = StartPreRunLook(d.services.look, ctx, d.client.config().path);
  auto claimed = gateway::Claim(d.client, ctx, task.id);
  // A refusal or a failure may hide this very claim, taken by the gateway
  // while its answer was lost: the task's record tells.
  if ((!claimed.ok() || !claimed->claimed) && AdoptLostClaim(ctx, d.client, d.out, d.claims, task.id)) {
    platform::trace::Step("claimed");
    return true;
  }
  if (!claimed.ok() || !claimed->claimed) look.reset();
  if (!claimed.ok()) {
    d.out.Line("  ⚠️ 认领 " + ClipID(task.id) + " 失败: " + Safe(claimed.error().message()));
    return false;
  }
  if (!claimed->claimed) {
    d.out.Line("  ↷ " + ClipID(task.id) + " 这一轮没认领上：" + Safe(gateway::ClaimSkipReason(claimed->reason)));
    return false;
  }
  platform::trace::Step("claimed");
  return true;
}

// The choice of the Runtime; the claim is recorded meanwhile, and the
// record is in place when this returns.
RuntimeChoice PlanTask(const platform::CancelToken& ctx, DrainDeps& d, Scheduler& scheduler,
                       const vocab::CommandPayload& task, ClaimRecording& recording) {
  NoteResolvingRuntime(recording.out(), task.id);
  auto t0 = std::chrono::steady_clock::now();
  RuntimeChoice choice = scheduler.Plan(ctx, d.client, task);
  platform::trace::Step("runtime chosen");
  NoteResolveSpent(recording.out(), std::chrono::steady_clock::now() - t0);
  recording.Wait();
  return choice;
}

// A claimed task whose text is refused is concluded at once (once its claim
// is recorded). True when so.
bool RefusedText(DrainDeps& d, const vocab::CommandPayload& task, ClaimRecording& recording) {
  std::string why = TaskTextRefusal(task);
  if (why.empty()) return false;
  recording.Wait();
  d.out.Line("  ✗ " + ClipID(task.id) + " " + why);
  Conclusion k;
  k.status = "failed";
  k.error = why;
  ReportWith(d.services.memory, d.client, d.out, task.id, k);
  return true;
}

void ForgetClaim(const platform::CancelToken& ctx, DrainDeps& d, const vocab::CommandPayload& task) {
  // A stopping executor may leave the task claimed: its record then tells the
  // next start-up that the claimer is gone.
  if (ctx.Cancelled()) return;
  d.claims.Forget(d.client.config().ws, task.id);
}

// The environment pre-check of a claimed task, started with the claim: the
// developer-tool probe runs while the Runtime is chosen and the report goes
// as soon as the task is sure to run here (alone at once, beside the choice;
// in a parallel pass once the task holds its Runtime kind). It installs
// nothing before the task may go (GoAhead: the choice is made and the kind
// held, since the choice probes the Runtimes installed on this machine and
// must see it as it was), and reports nothing when the task never goes.
// Its lines are held until then (they follow the choice's), and the turn's
// lines (turn_out()) until it is over, where they would stand had the steps
// run one after the other.
class TaskPreCheck {
 public:
  TaskPreCheck(const platform::CancelToken& ctx, DrainDeps& d, const vocab::CommandPayload& task, bool report_early)
      : env_out_(d.out, Printer::Held{}), turn_out_(d.out, Printer::Held{}) {
    done_ = std::async(std::launch::async, [this, &ctx, &d, &task, report_early, go = go_.get_future().share()] {
              const std::optional<EnvProbe> probe = d.services.environment.Probe(ctx);
              if (probe && (report_early || go.get())) {
                EnvPreCheck(d.services.environment, ctx, d.client, env_out_, task, *probe, [go] { return go.get(); });
              }
              platform::trace::Step("environment reported");
              turn_out_.Release();
            }).share();
  }
  ~TaskPreCheck() {
    Decide(false);
    Wait();
  }
  TaskPreCheck(const TaskPreCheck&) = delete;
  TaskPreCheck& operator=(const TaskPreCheck&) = delete;

  void GoAhead() { Decide(true); }
  // The task does not go (the executor stopped while it waited for its
  // kind): nothing is installed, and in a pass nothing reported.
  void Abandon() { Decide(false); }
  void Wait() const {
    if (done_.valid()) done_.wait();
  }
  Printer& turn_out() { return turn_out_; }
  std::function<void()> Pending() const {
    return [done = done_] { done.wait(); };
  }

 private:
  void Decide(bool go) {
    env_out_.Release();
    std::call_once(decided_, [this, go] { go_.set_value(go); });
  }

  Printer env_out_;
  Printer turn_out_;
  std::promise<bool> go_;
  std::once_flag decided_;
  std::shared_future<void> done_;
};

// The pre-check (once the task may go) and the task's turn loop. The first
// turn waits for the pre-check before it files a card, reports, hands the
// task back or starts the Runtime (an install is over by then). An
// unavailable choice opens with an install retry of its own: the pre-check
// is over before its turn loop starts.
void RunTask(const platform::CancelToken& ctx, DrainDeps& d, Scheduler& scheduler, const RuntimeChoice& choice,
             const vocab::CommandPayload& task, TaskPreCheck& pre, std::shared_ptr<PreRunLook> look) {
  pre.GoAhead();
  if (choice.unavailable) {
    pre.Wait();
    RunMainLoop(d.services, ctx, d.client, d.out, &scheduler, choice, task, std::move(look));
  } else {
    RunMainLoop(d.services, ctx, d.client, pre.turn_out(), &scheduler, choice, task, std::move(look), pre.Pending());
  }
  pre.Wait();
}

// The executor is stopping while the task waited for its Runtime kind: the
// task goes back to the queue, or, when even that fails, is reported failed
// so that it does not stay claimed without an owner.
void HandBack(DrainDeps& d, Scheduler& scheduler, const RuntimeChoice& choice, const vocab::CommandPayload& task) {
  platform::CancelToken detached;
  gateway::ReleaseRequest req;
  req.release_kind = "task_failure";
  req.reason = "executor_shutdown";
  req.ran_runtime = choice.kind;
  req.model_reason = ExecutorShutdownModelText();
  req.handoff = HandoffProbeOf(&scheduler, d.client, task);
  if (base::Error err = gateway::ReleaseWithModelReason(d.client, detached, task.id, req)) {
    Conclusion k;
    k.status = "failed";
    k.error = "执行体正在退出，这条命令还没轮到它那一家 Runtime 就被中断了，而交还队列也没成功：" + err.message();
    k.ran_runtime = choice.kind;
    ReportWith(d.services.memory, d.client, d.out, task.id, k);
  } else {
    d.out.Line("  ⏏ " + ClipID(task.id) + " 还没轮到它那一家 Runtime，执行体就要退出了 —— 已交还队列");
    d.claims.Drop(d.client.config().ws, task.id);
  }
}

void WarnRejected(DrainDeps& d, const std::vector<RejectedTask>& rejected) {
  for (const auto& r : rejected) {
    std::string key = r.id + "\n" + r.why;
    if (d.warned) {
      if (d.warned->count(key)) continue;
      d.warned->insert(key);
    }
    std::string who = r.id.empty() ? "一条没有 id 的命令" : "命令 " + ClipID(r.id);
    d.out.Line("  ⚠️ 待办队列里" + who + "不接：" + Safe(r.why) + "（它留在队列里，本执行体不认领它）");
  }
}

}  // namespace

std::uint64_t TaskLane::Frees() const { return round_ ? round_->Frees() : 0; }

bool TaskLane::Busy(const std::string& kind) const { return round_ && round_->Busy(kind); }

bool TaskLane::TakeKind(const platform::CancelToken& ctx, const std::string& kind) const {
  return Alone() || hold_->TakeKind(ctx, *round_, kind);
}

std::function<void()> TaskLane::WatchHumanWait(SlotProvider& slots, const std::string& task_id) const {
  if (Alone()) return {};
  return slots.WatchHumanWait(task_id, [hold = hold_, settled = settled_](bool waiting) {
    if (waiting) {
      hold->Park();
      if (settled) settled();
    } else {
      hold->Resume();
    }
  });
}

bool ClaimAndRun(const platform::CancelToken& ctx, DrainDeps& d, Scheduler& scheduler,
                 const vocab::CommandPayload& task, const TaskLane& lane) {
  const std::uint64_t frees = lane.Frees();
  std::shared_ptr<PreRunLook> look;
  if (!DecideAndClaim(ctx, d, scheduler, task, look)) return false;
  ClaimRecording recording(d, task);
  if (RefusedText(d, task, recording)) {
    look.reset();
    ForgetClaim(ctx, d, task);
    return true;
  }
  TaskPreCheck pre(ctx, d, task, lane.Alone());
  RuntimeChoice choice = PlanTask(ctx, d, scheduler, task, recording);
  // Alone, an unavailable choice tells why the verdict blocks the task.
  if (lane.Alone() && choice.unavailable) {
    LocalVerdict again = scheduler.Verdict(ctx, d.client, task);
    if (!again.Claimable() && !choice.permission_incompatible) choice.detail = again.blocked_detail;
  }
  // The look is of the workspace as this task finds it: when the task has
  // to wait for its Runtime kind, another task works in the folder
  // meanwhile, and the look is taken afresh once the kind is held (any kind
  // given back since the claim counts as such a wait).
  if (lane.Busy(choice.kind)) look.reset();
  if (!lane.TakeKind(ctx, choice.kind)) {
    look.reset();
    pre.Abandon();
    HandBack(d, scheduler, choice, task);
    return false;
  }
  std::function<void()> unwatch = lane.WatchHumanWait(d.services.slots, task.id);
  if (!look || lane.Frees() != frees) {
    look.reset();
    look = StartPreRunLook(d.services.look, ctx, d.client.config().path);
  }
  RunTask(ctx, d, scheduler, choice, task, pre, std::move(look));
  if (unwatch) unwatch();
  ForgetClaim(ctx, d, task);
  return true;
}

DrainResult Drain(const platform::CancelToken& ctx, DrainDeps& d) {
  PendingQueue q = FetchPending(ctx, d.client);
  if (q.error) return {0, q.error, nullptr};
  WarnRejected(d, q.rejected);
  const front::Config& cfg = d.client.config();
  std::shared_ptr<Scheduler> scheduler = d.services.scheduler.Make(cfg, d.agent_adapter, d.program);

  if (cfg.max_parallel <= 1) {
    int ran = 0;
    for (const auto& task : q.tasks) {
      if (ctx.Cancelled()) return {ran, ctx.Err(), nullptr};
      if (ClaimAndRun(ctx, d, *scheduler, task)) ++ran;
    }
    return {ran, {}, nullptr};
  }

  struct Pass {
    std::shared_ptr<std::atomic<int>> ran = std::make_shared<std::atomic<int>>(0);
    WaitGroup settled;
    DrainRound round;
  };
  auto pass = std::make_shared<Pass>();
  for (const auto& task : q.tasks) {
    if (ctx.Cancelled()) break;
    std::unique_ptr<SlotHold> hold = d.services.slots.Acquire(ctx, cfg.max_parallel);
    if (!hold) break;
    pass->settled.Add(1);
    d.tasks.Add(1);
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> settled = [pass, once] {
      if (!once->exchange(true)) pass->settled.Done();
    };
    std::thread([ctx, &d, scheduler, pass, settled, task, h = std::move(hold)]() mutable {
      if (ClaimAndRun(ctx, d, *scheduler, task, TaskLane(pass->round, *h, settled))) pass->ran->fetch_add(1);
      h->Release();
      settled();
      // Everything the thread holds goes before it says it is done: the
      // loop may return (and the process end) right after.
      h.reset();
      settled = nullptr;
      scheduler.reset();
      pass.reset();
      d.tasks.Done();
    }).detach();
  }
  pass->settled.Wait();
  return {pass->ran->load(), {}, pass->ran};
}

}  // namespace executor
