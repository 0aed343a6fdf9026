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

// The environment pre-check and the task's turn loop. The pre-check runs
// beside the first turn's opening, which until then only reads and makes
// the run's folders: the turn waits for it before it files a card, reports,
// hands the task back or starts the Runtime (an install is over by then),
// and the turn's lines come out after the pre-check's own, where they would
// stand had the two run one after the other. An unavailable choice opens
// with an install retry of its own: the pre-check is over before it starts.
void PreCheckAndRun(const platform::CancelToken& ctx, DrainDeps& d, Scheduler& scheduler, const RuntimeChoice& choice,
                    const vocab::CommandPayload& task, std::future<std::optional<EnvProbe>> probe, std::shared_ptr<PreRunLook> look) {
  if (choice.unavailable) {
    EnvPreCheck(d.services.environment, ctx, d.client, d.out, task, std::move(probe));
    platform::trace::Step("environment reported");
    RunMainLoop(d.services, ctx, d.client, d.out, &scheduler, choice, task, std::move(look));
    return;
  }
  Printer turn_out(d.out, Printer::Held{});
  std::shared_future<void> pre = std::async(std::launch::async, [&ctx, &d, &task, &turn_out, &probe] {
                                   EnvPreCheck(d.services.environment, ctx, d.client, d.out, task, std::move(probe));
                                   platform::trace::Step("environment reported");
                                   turn_out.Release();
                                 }).share();
  RunMainLoop(d.services, ctx, d.client, turn_out, &scheduler, choice, task, std::move(look), [pre] { pre.wait(); });
  pre.wait();
}

// The environment pre-check of a task claimed in the serial mode, started
// with the claim: its probe and its report run while the Runtime is chosen
// and beside the first turn's opening (its installs only once the choice is
// made). Its lines are held until ChoiceSaid() (they
// follow the choice's lines), and the turn's lines (turn_out()) until it is
// over, where they would stand had the steps run one after the other.
class EarlyPreCheck {
 public:
  EarlyPreCheck(const platform::CancelToken& ctx, DrainDeps& d, const vocab::CommandPayload& task,
                std::future<std::optional<EnvProbe>> probe)
      : env_out_(d.out, Printer::Held{}), turn_out_(d.out, Printer::Held{}) {
    // Its installs wait for the choice: the choice probes the Runtimes
    // installed on this machine, and sees the machine as it was before.
    done_ = std::async(std::launch::async, [this, &ctx, &d, &task, probe = std::move(probe),
                                            chosen = chosen_.get_future().share()]() mutable {
              EnvPreCheck(d.services.environment, ctx, d.client, env_out_, task, std::move(probe), [chosen] { chosen.wait(); });
              platform::trace::Step("environment reported");
              turn_out_.Release();
            }).share();
  }
  ~EarlyPreCheck() {
    ChoiceSaid();
    Wait();
  }
  EarlyPreCheck(const EarlyPreCheck&) = delete;
  EarlyPreCheck& operator=(const EarlyPreCheck&) = delete;

  void ChoiceSaid() {
    env_out_.Release();
    std::call_once(said_, [this] { chosen_.set_value(); });
  }
  void Wait() const {
    if (done_.valid()) done_.wait();
  }
  Printer& turn_out() { return turn_out_; }
  std::function<void()> Pending() const {
    return [done = done_] { done.wait(); };
  }

 private:
  Printer env_out_;
  Printer turn_out_;
  std::promise<void> chosen_;
  std::once_flag said_;
  std::shared_future<void> done_;
};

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

bool ClaimAndRun(const platform::CancelToken& ctx, DrainDeps& d, Scheduler& scheduler,
                 const vocab::CommandPayload& task) {
  std::shared_ptr<PreRunLook> look;
  if (!DecideAndClaim(ctx, d, scheduler, task, look)) return false;
  ClaimRecording recording(d, task);
  if (RefusedText(d, task, recording)) {
    look.reset();
    ForgetClaim(ctx, d, task);
    return true;
  }
  // The environment pre-check (and the developer-tool probe it reports)
  // runs while the Runtime is chosen (and the workspace is looked at), and
  // beside the first turn's opening, which waits for it before it files a
  // card, reports, hands the task back or starts the Runtime. An
  // unavailable choice opens with an install retry of its own: the
  // pre-check is over before its turn loop starts.
  EarlyPreCheck pre(ctx, d, task, StartEnvProbe(d.services.environment, ctx));
  RuntimeChoice choice = PlanTask(ctx, d, scheduler, task, recording);
  if (choice.unavailable) {
    LocalVerdict again = scheduler.Verdict(ctx, d.client, task);
    if (!again.Claimable() && !choice.permission_incompatible) choice.detail = again.blocked_detail;
  }
  pre.ChoiceSaid();
  if (choice.unavailable) {
    pre.Wait();
    RunMainLoop(d.services, ctx, d.client, d.out, &scheduler, choice, task, std::move(look));
  } else {
    RunMainLoop(d.services, ctx, d.client, pre.turn_out(), &scheduler, choice, task, std::move(look), pre.Pending());
  }
  pre.Wait();
  ForgetClaim(ctx, d, task);
  return true;
}

bool ClaimAndRunGuarded(const platform::CancelToken& ctx, DrainDeps& d, Scheduler& scheduler, DrainRound& round,
                        SlotHold& hold, const std::function<void()>& settled, const vocab::CommandPayload& task) {
  const std::uint64_t frees = round.Frees();
  std::shared_ptr<PreRunLook> look;
  if (!DecideAndClaim(ctx, d, scheduler, task, look)) return false;
  ClaimRecording recording(d, task);
  if (RefusedText(d, task, recording)) {
    look.reset();
    ForgetClaim(ctx, d, task);
    return true;
  }
  // The developer-tool probe runs while the Runtime is chosen (and the
  // workspace is looked at). The look is of the workspace as this task
  // finds it: when the task has to wait for its Runtime kind, another task
  // works in the folder meanwhile, and the look is taken afresh once the
  // kind is held (any kind given back since the claim counts as such a
  // wait).
  std::future<std::optional<EnvProbe>> probe = StartEnvProbe(d.services.environment, ctx);
  RuntimeChoice choice = PlanTask(ctx, d, scheduler, task, recording);
  if (round.Busy(choice.kind)) look.reset();
  if (hold.TakeKind(ctx, round, choice.kind)) {
    std::function<void()> unwatch = d.services.slots.WatchHumanWait(task.id, [&hold, settled](bool waiting) {
      if (waiting) {
        hold.Park();
        settled();
      } else {
        hold.Resume();
      }
    });
    if (!look || round.Frees() != frees) {
      look.reset();
      look = StartPreRunLook(d.services.look, ctx, d.client.config().path);
    }
    PreCheckAndRun(ctx, d, scheduler, choice, task, std::move(probe), std::move(look));
    if (unwatch) unwatch();
    ForgetClaim(ctx, d, task);
    return true;
  }
  // The executor is stopping while the task waited for its Runtime kind.
  look.reset();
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
  return false;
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
      if (ClaimAndRunGuarded(ctx, d, *scheduler, pass->round, *h, settled, task)) pass->ran->fetch_add(1);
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
