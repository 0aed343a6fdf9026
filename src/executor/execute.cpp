#include "base/step_trace.h"
#include "executor/execute.h"

#include "vocab/child_perms.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "base/duration.h"
#include "base/scope_exit.h"
#include "base/json.h"
#include "executor/agent.h"
#include "executor/context_delivery.h"
#include "executor/delivery.h"
#include "executor/employee_preamble.h"
#include "executor/enforcement.h"
#include "front/local_state.h"
#include "front/usage.h"
#include "executor/env_precheck.h"
#include "executor/handback.h"
#include "executor/hooks.h"
#include "executor/look_start.h"
#include "executor/memory.h"
#include "executor/next_step.h"
#include "executor/outcome_acts.h"
#include "executor/overlap.h"
#include "executor/perm_fetch.h"
#include "executor/plan_ahead.h"
#include "executor/pre_run_look.h"
#include "executor/progress_sink.h"
#include "executor/prompt.h"
#include "executor/round_brief.h"
#include "executor/scaffold.h"
#include "executor/run_runtime.h"
#include "executor/runtime_switch.h"
#include "executor/scheduler.h"
#include "executor/session_store.h"
#include "executor/turn_signal.h"
#include "executor/upstream.h"
#include "executor/walk_evidence.h"
#include "executor/web_evidence.h"
#include "gateway/http_error.h"
#include "gateway/tasks.h"
#include "runtimes/daemon_homes.h"
#include "vocab/change_set.h"
#include "vocab/intent_needs.h"
#include "vocab/needs.h"
#include "vocab/config_roots.h"
#include "vocab/scope.h"
#include "vocab/text_util.h"

namespace executor {
namespace {

using Clock = std::chrono::steady_clock;

// How long the walk of the workspace for the run's evidence may take.
constexpr std::chrono::milliseconds kScanBudget = PreRunLook::kScanBudget;

std::string Trim(std::string_view s) { return std::string(vocab::text::TrimSpace(s)); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return vocab::text::Join(parts, std::string(sep));
}

// The word the command-state watcher saw, handed to the turn once.
class ControlSlot {
 public:
  void Put(std::string word) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!word_) word_ = std::move(word);
  }
  std::optional<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return word_;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> word_;
};

// A task that waits for a card of this very execution is still ours.
bool InFlightApprovalOfOurs(const vocab::CommandPayload& rec, const front::Config& cfg, gateway::Client& client,
                            const std::string& task_id) {
  if (rec.status != "waiting_approval" || !rec.control.empty()) return false;
  if (rec.claimed_by.empty() || rec.claimed_by != cfg.device) return false;
  std::string exec = client.ExecutionOf(task_id);
  return !exec.empty() && exec == rec.execution_id;
}

// Every interval: when the task's record at the gateway stops being this
// executor's claim, its control word goes to the slot and the turn is
// cancelled (once).
class CommandStateWatcher {
 public:
  CommandStateWatcher(gateway::Client& client, const front::Config& cfg, const vocab::CommandPayload& task,
                      std::chrono::milliseconds every, ControlSlot& slot, platform::CancelToken turn)
      : thread_([this, &client, &cfg, &task, every, &slot, turn] {
          while (client.clock().Wait(stop_, every, std::nullopt) == gateway::Clock::Woke::kElapsed) {
            (void)gateway::PendingCommands(client, stop_);
            base::Result<vocab::CommandPayload> rec = gateway::CommandState(client, stop_, task.id);
            if (!rec.ok()) continue;
            if (InFlightApprovalOfOurs(*rec, cfg, client, task.id)) continue;
            if (rec->control.empty() && rec->status == "claimed") continue;
            slot.Put(rec->control);
            turn.Cancel("control");
            return;
          }
        }) {}
  ~CommandStateWatcher() {
    stop_.Cancel("turn_end");
    if (thread_.joinable()) thread_.join();
  }

 private:
  platform::CancelToken stop_;
  std::thread thread_;
};

gateway::UsageWire UsageOf(const TurnRunResult& r) {
  gateway::UsageCounts u;
  u.in = r.usage.Tokens.In;
  u.out = r.usage.Tokens.Out;
  u.cache_read = r.usage.Tokens.CacheRead;
  u.cache_write = r.usage.Tokens.CacheWrite;
  u.cost_usd = r.usage.CostUSD;
  return gateway::UsageWireOf(u, r.duration, r.usage_observable);
}

// The release of a task that this turn hands back, with the workspace
// checkpoint written first. Runs under a context that ignores the stop.
base::Error HandBack(TurnEnv& env, const std::string& release_kind, const std::string& reason,
                     const std::string& model_reason, const std::string& ran, std::optional<gateway::UsageWire> usage,
                     bool checkpoint) {
  platform::CancelToken detached;
  if (checkpoint) SaveWorkspaceCheckpoint(env.cfg, env.out, env.task.id, reason, "");
  gateway::ReleaseRequest r;
  r.release_kind = release_kind;
  r.reason = reason;
  r.model_reason = model_reason;
  r.ran_runtime = ran;
  if (!model_reason.empty()) r.handoff = CurrentHooks()->handoff_probe(detached, env.client, env.cfg, env.task);
  r.usage = usage;
  if (model_reason.empty()) return gateway::Release(env.client, detached, env.task.id, release_kind, reason, ran, {});
  return gateway::ReleaseWithModelReason(env.client, detached, env.task.id, r);
}

void SettleEnv(TurnEnv& env) { SettleEnvPreCheck(env); }

void ReportFailed(TurnEnv& env, const std::string& error, const std::string& ran) {
  SettleEnv(env);
  Conclusion k;
  k.status = "failed";
  k.error = error;
  k.ran_runtime = ran;
  ReportWith(env.client, env.out, env.task.id, k);
}

// The permission record could not be read: stopping, refused or unreachable.
void PermFetchFailed(TurnEnv& env, const base::Error& err) {
  SettleEnv(env);
  Printer& out = env.out;
  const std::string msg = Safe(err.message());
  switch (ClassifyPermFetchError(env.ctx, err)) {
    case PermFetchFailure::kStopping: {
      out.Line("  ⏏ 执行体正在退出，还没读到本设备权限 —— 这一趟先停下，任务不算失败");
      base::Error rel = HandBack(env, "task_failure", "executor_exiting_before_permissions",
                                 ExecutorShutdownModelText(), "", std::nullopt, true);
      if (rel) {
        out.Line("  ⚠️ 交还队列没成功，只好按失败收场: " + Safe(rel.message()));
        ReportFailed(env, "执行体退出时没能把这条任务交还队列：" + rel.message(), "");
      } else {
        out.Line("     已放回队列 —— 执行体回来（或换一台）之后接着做**同一条**任务");
      }
      return;
    }
    case PermFetchFailure::kRefused: {
      const std::string code = std::to_string(gateway::HttpStatusOf(err));
      out.Line("  ✗ 读取本设备权限失败（服务端回 " + code + "），拒绝执行: " + msg);
      ReportFailed(env, "无法确认本设备的自治边界（服务端回 " + code + "），出于安全未执行：" + err.message(),
                   "");
      return;
    }
    case PermFetchFailure::kUnreachable: {
      const std::string reason = "permissions_fetch_unreachable: " + err.message();
      out.Line("  ⚠️ 读取本设备权限重试后仍不可达 —— 任务没坏，是这一刻网络坏；先交还队列: " + msg);
      const std::string model =
          "上一趟这条任务连**本设备的权限档都没读到**（这一刻网络不通），一步都没开始跑。\n"
          "    **这不是一次失败** —— 没有任何证据说这条任务做不成，也没有人碰过现场。\n"
          "    照常从头做这条任务。";
      base::Error rel = HandBack(env, "task_failure", reason, model, "", std::nullopt, true);
      if (rel) {
        out.Line("  ⚠️ 交还队列没成功，只好按失败收场: " + Safe(rel.message()));
        ReportFailed(env,
                     "无法确认本设备的自治边界，出于安全未执行：" + err.message() + "（交还队列也没成功：" +
                         rel.message() + "）",
                     "");
      } else {
        out.Line("     已放回队列 —— 网络回来之后接着做**同一条**任务");
      }
      return;
    }
  }
}

// The tiers the task needs and has not got: a card before any quota is
// spent, or a refusal for tiers only this machine can grant. True when the
// turn ends here.
bool SettleMissingTiers(TurnEnv& env, const std::vector<vocab::CapabilityNeed>& needs,
                        const vocab::GrantedTiers& granted, const std::string& kind) {
  if (needs.empty()) return false;
  Printer& out = env.out;
  vocab::MissingNeeds missing = vocab::MissingCapabilities(needs, granted);
  for (const auto& n : missing.never) {
    out.Line("  ⚠️ 这活可能需要「" + n.perm.Label() + "」（" + Safe(n.why) + "），" +
             "而这一档只能在这台机器上显式授予，手机上批不了");
  }
  if (!missing.grantable.empty() && !missing.never.empty()) {
    std::vector<std::string> ev, labels;
    for (const auto& n : missing.never) ev.push_back("`" + n.evidence + "`（" + n.perm.Label() + "）");
    for (const auto& n : missing.grantable) labels.push_back(n.perm.Label());
    const std::string message = "这条任务里写着 " + Join(ev, "、") +
                                " —— 这一档**不接受远程批准**，手机 / Desktop 上不会有卡；它同时还缺「" +
                                Join(labels, "、") + "」，但那张卡批了也到不了终点，所以没有挂。";
    const std::string next = "要么换一种不需要这几条命令的做法重发任务，要么在本机终端里跑一次 `" +
                             front::ProgName() + " approval` 当次确认。**不要去手机上找卡 —— 那里不会有。**";
    out.Line("  ⛔︎ " + Safe(message));
    out.Line("     下一步：" + Safe(next));
    ReportFailed(env, "DENIED: " + message + "\n下一步：" + next, kind);
    return true;
  }
  if (missing.grantable.empty()) return false;
  SettleEnv(env);
  base::Result<bool> filed = gateway::RequestTaskPermissions(env.client, env.ctx, env.task.id, missing.grantable);
  if (!filed.ok()) {
    out.Line("  ⚠️ 想提前替你要一次授权，但没问出去（这一趟照旧开始）: " + Safe(filed.error().message()));
    return false;
  }
  if (!*filed) return false;  // 409: no card now, run with what is granted
  std::vector<std::string> labels;
  for (const auto& n : missing.grantable) labels.push_back(n.perm.Label());
  out.Line("  ⏸ 这活需要「" + Join(labels, "、") + "」，已经在你的手机/Desktop 上挂了一张卡 —— 批准之后它会自己接着跑。");
  out.Line("     " + Safe(vocab::NeedSummary(missing.grantable)));
  out.Line("     **没有先烧一趟额度**：这是开工前发现的，不是跑到最后一步才发现的。");
  return true;
}

// Posts the round's change set while the Runtime runs, whenever it differs
// from the one posted last, so the files show on the phone as they change;
// the live activity reads its journals and watcher on the same beat. The
// baseline is read by one thread at a time: Stop joins before the turn
// reads the final set.
class LiveChanges {
 public:
  LiveChanges(TurnChanges* changes, TurnActivity* activity, gateway::Client& client, std::string task_id,
              std::chrono::milliseconds every)
      : changes_(changes), activity_(activity), client_(client), task_id_(std::move(task_id)), every_(every) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~LiveChanges() { Stop(); }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    stop_.Cancel();
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    base::trace::Step("live ticks ended");
  }

 private:
  void Loop() {
    std::string last;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (wake_.wait_for(lock, every_, [this] { return stopped_; })) return;
      }
      if (activity_) activity_->Tick();
      if (!changes_) continue;
      vocab::ChangeSet cs = changes_->Changes(stop_);
      if (stop_.Cancelled()) return;
      if (!cs.unavailable.empty() || !cs.files) continue;
      if (activity_) activity_->NoteDiff(cs);
      if (cs.files->empty()) continue;
      std::string now = vocab::ToJson(cs).dump();
      if (now == last) continue;
      if (!gateway::PostChanges(client_, stop_, task_id_, &cs)) last = std::move(now);
    }
  }

  TurnChanges* changes_;
  TurnActivity* activity_;
  gateway::Client& client_;
  const std::string task_id_;
  const std::chrono::milliseconds every_;
  platform::CancelToken stop_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

// The turn's first run, started on a worker while the turn finishes its
// opening: the run waits at its start gate until Release opens it. Ended
// any other way (the turn returns or throws first), the gate is refused
// and the worker waited for, so no Runtime starts after the turn.
class RunAhead {
 public:
  RunAhead(std::function<TurnRunResult()> run, runtimes::StartGate gate)
      : gate_(std::move(gate)), result_(std::async(std::launch::async, std::move(run))) {}
  ~RunAhead() {
    gate_.Refuse(base::Error::New("这一趟在 Runtime 起来之前就结束了", "canceled"));
    if (result_.valid()) result_.wait();
  }
  RunAhead(const RunAhead&) = delete;
  RunAhead& operator=(const RunAhead&) = delete;
  // Lets the start go and waits for the run.
  TurnRunResult Release() {
    gate_.Open();
    return result_.get();
  }

 private:
  runtimes::StartGate gate_;
  std::future<TurnRunResult> result_;
};

std::string CompactDuration(std::chrono::nanoseconds d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
  return base::FormatDuration(secs);
}

}  // namespace

GateVerdict DeliveryGateVerdict(const std::string& status, int runtime_denials, const std::string& outcome_kind,
                                const std::string& outcome_rule, const DeliveryFacts& facts) {
  if (outcome_kind == "RUNTIME_PERMISSION_INCOMPATIBLE") {
    return {"TOOL_CHANNEL_INCOMPATIBLE", "BLOCKED", {}, "这一家 Runtime 承载不了当前的安全 Contract —— 换一家，别重试"};
  }
  if (outcome_kind == "AUTH_REQUIRED") {
    return {"WAITING_CREDENTIAL", "BLOCKED", {}, "这一家 Runtime 没登录 / 登录态失效 —— 去那台机器上登录，不是重发"};
  }
  if (outcome_rule == "plan_mode_needs_write") {
    return {"WAITING_PERMISSION", "WAITING_APPROVAL", {"permission:write"},
            "这一趟缺「写入文件」这一档 —— 去批一下，然后让它接着跑"};
  }
  if (status != "done") return {"FAILED", "REVISING", {}, "这一趟没有干净收场（" + status + "）"};
  DeliveryAnswer a = CurrentHooks()->delivery_contract(facts);
  std::string verdict = "INSUFFICIENT_EVIDENCE";
  if (a.state == "BLOCKED" || a.state == "REVISING") {
    verdict = "FAILED";
  } else if (a.state == "DELIVERED") {
    verdict = runtime_denials <= 0 ? "SUCCESS" : "PARTIAL_SUCCESS";
  } else if (a.state == "WAITING_APPROVAL") {
    verdict = "WAITING_PERMISSION";
  }
  return {verdict, a.state, a.missing, a.why};
}

TurnResult ExecuteTurn(TurnEnv& env) {
  auto hooks = CurrentHooks();
  Printer& out = env.out;
  const vocab::CommandPayload& task = env.task;
  gateway::Client& client = env.client;
  RuntimeChoice choice = env.choice;

  // Whatever way the turn ends, the environment pre-check is over first.
  base::ScopeExit settle_env([&env] { SettleEnv(env); });
  // Announcement and the last chance to get a Runtime installed.
  out.Line("\n▶ " + ClipID(task.id) + "  " + Safe(Trim(task.GoalText())));
  out.Line(DescribeChoice(choice));
  const auto started = Clock::now();
  base::trace::Step("turn opens");
  if (choice.unavailable && !choice.permission_incompatible && env.scheduler) {
    // An install can take long: the workspace is looked at afresh after it.
    env.loop.early_look.reset();
    SettleEnv(env);
    InstallRetry retry = RetryAfterRuntimeInstall(env.ctx, client, out, *env.scheduler, task, choice);
    if (retry.changed) {
      choice = retry.choice;
      if (!choice.unavailable) out.Line(DescribeChoice(choice));
    }
  }
  if (choice.unavailable || !choice.adapter) {
    Conclusion k;
    k.status = "runtime_unavailable";
    k.error = "runtime_unavailable: " + (choice.detail.empty() ? std::string("没有可用的 Runtime 适配器") : choice.detail);
    k.ran_runtime = gateway::SingleRuntimeKind(choice.kind);
    SettleEnv(env);
    ReportWith(client, out, task.id, k);
    return {};
  }
  runtimes::RuntimeAdapter& adapter = *choice.adapter;
  const std::string kind = choice.kind;
  const std::string name = adapter.Name();

  // Turn context, overlap register, agent state and the turn's watchers.
  platform::CancelToken turn_ctx;
  const int cancel_id = env.ctx.OnCancel([turn_ctx] { turn_ctx.Cancel("executor_stopping"); });
  base::ScopeExit unhook([&] {
    env.ctx.RemoveCallback(cancel_id);
    turn_ctx.Cancel("turn_end");
  });
  ProcessOverlap().Enter(task.id);
  base::ScopeExit leave([&] { (void)ProcessOverlap().Leave(task.id); });
  // The workspace before the run: its stamps and the round's baseline. They
  // are the longest part of the opening, so they start before the requests
  // (the first turn of a task has them from the claim on).
  std::shared_ptr<PreRunLook> look = std::move(env.loop.early_look);
  env.loop.early_look.reset();
  if (!look || look->dir() != env.cfg.path) look = StartPreRunLook(hooks, turn_ctx, env.cfg.path);
  // A kind that keeps its sessions in a home of its own per task runs with
  // that home writable inside the boundary.
  const bool home_per_task = hooks->runtime_home_per_task && hooks->runtime_home_per_task(kind);
  const std::string task_home =
      home_per_task ? front::RuntimeHomeDirForTask(vocab::MarrowBayConfigRoot(), kind, env.cfg.path, task.id) : "";
  std::optional<vocab::ScopedPerms> plan_guess;
  if (task.employee_id.empty()) {
    plan_guess.emplace();
    plan_guess->TaskID = task.id;
    plan_guess->Workspace = env.cfg.path;
  }
  BoundaryPlanAhead::PlanFn plan_for;
  if (hooks->boundary_plan) {
    plan_for = [plan = hooks->boundary_plan, kind, task_home](const vocab::ScopedPerms& scope) {
      return plan(scope, kind, RunFiles{{}, {}, task_home});
    };
  }
  // The boundary plan is worked out while the permissions are read, for the
  // grants the last turn in this workspace read; it is taken only when they
  // are the ones read now.
  BoundaryPlanAhead plan_ahead(std::move(plan_for), std::move(plan_guess));
  // The exec gate's folder and shims do not depend on the grants: they are
  // made while the permissions are read (a turn that ends before its gate
  // is made drops them again).
  std::future<std::shared_ptr<void>> gate_ahead;
  if (hooks->exec_gate && hooks->exec_gate_ahead) {
    gate_ahead = std::async(std::launch::async, [make = hooks->exec_gate_ahead, dir = env.cfg.path] { return make(dir); });
  }

  // Permissions: read, needs, card or refusal, arguments. The task's record
  // is the first request of the opening, sent from this thread while the
  // work above goes on; the agent state and the watchers follow it.
  gateway::PermsResult perms = gateway::PermissionsFor(client, env.ctx, task.id);
  // The agent state goes out beside the rest of the opening: nothing in the
  // turn waits for its answer (a failed post is only said). The "idle" of
  // the turn's end is posted after it has been answered.
  std::future<void> running = std::async(std::launch::async, [&env, &client, &out, &adapter, id = task.id] {
    (void)RegisterAgent(env.ctx, client, out, &adapter, "running", id);
  });
  base::ScopeExit idle([&] {
    if (running.valid()) running.wait();
    platform::CancelToken detached;
    (void)RegisterAgent(detached, client, out, &adapter, "idle", "");
  });
  ControlSlot control;
  CommandStateWatcher watcher(client, env.cfg, task, hooks->command_watch_every, control, turn_ctx);
  if (perms.error) {
    // The agent state of the turn goes out before the task is handed back
    // or reported.
    running.wait();
    PermFetchFailed(env, perms.error);
    return {};
  }
  base::trace::Step("permissions read");
  const gateway::DevicePerms& rec = perms.perms;
  vocab::GrantedTiers granted(rec.effective.begin(), rec.effective.end());
  // A child task runs with no more than its parent allowed it.
  if (vocab::NarrowedPerms child = vocab::NarrowChildPerms(granted, task); !child.note.empty()) {
    granted = std::move(child.granted);
    out.Line("  🔒 " + Safe(child.note));
  }
  std::vector<vocab::CapabilityNeed> needs = vocab::RequiredCapabilities(task.text);
  const bool text_asks_web = AnyWebNeed(needs);

  std::string employee_preamble, employee_role, degraded_web;
  if (!task.employee_id.empty() && env.scheduler) {
    if (auto emp = env.scheduler->FindEmployee(env.ctx, client, task.employee_id)) {
      employee_preamble = EmployeePreamble(emp->template_id, emp->name);
      employee_role = emp->template_id;
      degraded_web = DegradedWebNote(emp->template_id, granted);
      if (!degraded_web.empty()) out.Line("  ⓘ " + degraded_web);
      AddSkillWebNeed(emp->template_id, needs);
    }
  }
  const bool any_need_web = AnyWebNeed(needs);
  if (SettleMissingTiers(env, needs, granted, kind)) return {};
  // Whether the prompt gets the planning frame may take the number of hired
  // employees from the gateway: asked now, beside the gate, the boundary
  // plan and the tool channel, and taken when the prompt is put together.
  auto hired = [&] { return env.scheduler ? env.scheduler->HiredCount(env.ctx, client) : 0; };
  std::future<bool> planning_frame =
      std::async(std::launch::async, [&env, &task, hired] { return PlanningFrameWanted(&env.loop, hired, task); });

  vocab::ScopedPerms scope;
  scope.TaskID = task.id;
  scope.Workspace = env.cfg.path;
  scope.EmployeeRole = employee_role;
  scope.Device = granted;
  for (const auto& t : rec.task_only) {
    scope.Device.erase(t);
    if (vocab::IsGranted(granted, t)) scope.Task[t] = true;
  }
  // The OS boundary of the run: given a plan, the Runtime starts inside it
  // or not at all; without one the tiers rest on the Runtime's own
  // arguments (and the gate). The plan is asked first: whether the run is
  // confined decides how the tool server may write the workspace. It needs
  // only the scope: the one made while the permissions were read when it
  // was made for this scope, else it is worked out beside the arguments and
  // the gate.
  std::future<std::pair<std::shared_ptr<const void>, std::string>> boundary_ahead = plan_ahead.For(scope);
  if (!hooks->perm_args) {
    const std::string why = "这个构建没有接上权限参数这一层，组不出 " + kind + " 的权限参数";
    out.Line("  ✗ 权限参数组装失败，拒绝执行: " + why);
    ReportFailed(env, "权限作用域自相矛盾，出于安全未执行：" + why, kind);
    return {};
  }
  base::Result<TurnPermArgs> pa = hooks->perm_args(adapter, scope);
  if (!pa.ok()) {
    out.Line("  ✗ 权限参数组装失败，拒绝执行: " + Safe(pa.error().message()));
    ReportFailed(env, "权限作用域自相矛盾，出于安全未执行：" + pa.error().message(), kind);
    return {};
  }
  for (const auto& note : pa->notes) out.Line("  " + Safe(note));
  std::vector<std::string> run_args = pa->args;
  const bool write_granted = granted.count("write") && granted.at("write");
  if (!write_granted) {
    if (!pa->read_only_enforced) {
      out.Line("  ⚠️ " + name + " 在命令行上表达不了只读；照常开跑，" +
               "写盘由 Tool Server 按未授权拒绝，执行后用目录指纹核验它到底动没动文件。");
      out.Line("     注意这条核验**只覆盖工作目录** " + Safe(env.cfg.path) + " —— " +
               "Runtime 若写到目录之外（AGY 的 allowNonWorkspaceAccess 就允许这么做），指纹看不见。");
    } else {
      std::string line = "  ⚠️ 本设备未被授权写入文件，本次以只读模式执行";
      if (!rec.pending.empty()) line += "（有 " + Join(rec.pending, "/") + " 在等你确认）";
      out.Line(line);
    }
  }
  // The exec guard of the run: the commands the Runtime starts meet its
  // shims; a refused one may file a card through its broker.
  std::unique_ptr<TurnGate> exec_gate;
  if (hooks->exec_gate) {
    exec_gate = hooks->exec_gate(env.ctx, client, out, scope, kind, env.cfg.timeout,
                                 gate_ahead.valid() ? gate_ahead.get() : nullptr);
  }
  base::ScopeExit close_gate([&exec_gate] {
    if (exec_gate) exec_gate->Close();
  });
  const bool gate_on = exec_gate && exec_gate->Launch();
  base::trace::Step("exec gate ready");
  const std::string version = RuntimeVersionFor(env.ctx, adapter, choice.program);
  std::pair<std::shared_ptr<const void>, std::string> boundary;
  if (boundary_ahead.valid()) {
    boundary = boundary_ahead.get();
    // The plan was worked out before the gate stood: handed over once more
    // now, so that the services started for the run find it beside the gate.
    if (boundary.first && hooks->boundary_plan_files) {
      if (auto again = hooks->boundary_plan_files(boundary.first, task.id, RunFiles{{}, {}, task_home})) {
        boundary.first = again;
      }
    }
  }
  const bool confined = static_cast<bool>(boundary.first);
  base::trace::Step("boundary plan ready");
  // The built-in tool server of the run: its preflight, its journal and the
  // MCP registration the Runtime is started with.
  std::unique_ptr<TurnToolChannel> channel;
  if (hooks->tool_channel) {
    TurnChannelInput ci;
    ci.adapter = &adapter;
    ci.kind = kind;
    ci.bin = Trim(choice.program).empty() ? RuntimeArgsOf(env.cfg, adapter).program : choice.program;
    ci.version = version;
    ci.employee_id = task.employee_id;
    ci.scope = scope;
    ci.confined = confined;
    if (exec_gate) ci.gate_context = exec_gate->ContextPath();
    channel = hooks->tool_channel(turn_ctx, out, ci);
  }
  base::ScopeExit close_channel([&channel] {
    if (channel) channel->Close();
  });
  // A confined run's plan also lets through the channel's journal and MCP
  // configuration.
  if (confined && channel) {
    RunFiles files = channel->Files();
    files.run_home = task_home;
    if (!files.tool_journal.empty() || !files.mcp_config.empty()) {
      if (hooks->boundary_plan_files) {
        if (auto with_files = hooks->boundary_plan_files(boundary.first, task.id, files)) boundary.first = with_files;
      } else {
        boundary = hooks->boundary_plan(scope, kind, files);
      }
    }
  }
  base::trace::Step("tool channel ready");
  if (!boundary.first) {
    out.Line(std::string("  ⓘ 这台机器上没有操作系统层的边界兜底：这一趟的权限档由 Runtime 自己的权限参数") +
             (gate_on ? "和 CLI 权限闸执行" : "执行"));
  }
  if (channel) {
    const std::vector<std::string> args = channel->Args();
    run_args.insert(run_args.end(), args.begin(), args.end());
  }

  // Session and prompt.
  SessionStore store = ProcessSessionStore(env.cfg);
  std::string session;
  // A kind with a home per task loads no workspace session: it could not
  // find another task's conversation.
  if (adapter.SupportsResume() && !env.cfg.no_resume && !home_per_task) {
    session = store.LoadSession(name, task.employee_id);
  }
  std::string checkpoint_preamble, continuity;
  bool from_checkpoint = false;
  if (task.attempts > 0) {
    session = store.ContinuationResume(&adapter, env.cfg.no_resume, task.employee_id, task.id, session);
    if (!session.empty()) {
      out.Line("  ↻ 这条任务中断过 " + std::to_string(task.attempts) + " 次；上一趟的会话就在本机（" + Safe(session) +
               "），交给 " + name + " 自己接续");
      continuity = "接着上一段对话继续（" + name + " 会话 " + session + "）——你追加的那句话它看得到前文。";
    } else {
      const std::string gap = adapter.SupportsResume() ? "没有留在本机的会话" : name + " 不支持接续会话";
      continuity = name + " 接不上上一段对话（" + gap + "），这一趟已重新开始。";
      base::Result<vocab::Checkpoint> cp = gateway::GetCheckpoint(client, env.ctx, task.id);
      if (!cp.ok()) {
        out.Line("  ⚠️ 取不到上一趟的进度记录，这一趟从头开始（可能会重做一些已做过的事）: " +
                 Safe(cp.error().message()));
      } else if (!cp->Empty()) {
        checkpoint_preamble = cp->Preamble();
        from_checkpoint = true;
        const std::string steps = std::to_string(cp->steps.size()), files = std::to_string(cp->files.size());
        out.Line("  ↻ 这条任务中断过 " + std::to_string(task.attempts) + " 次；上一趟的会话接不上（" + gap +
                 "），改用 MarrowBay 自己的进度记录续跑：" + steps + " 步 / " + files + " 个已改动文件");
        continuity += "已改用 MarrowBay 自己的进度记录续跑：" + steps + " 步 / " + files + " 个已改动文件。";
      } else {
        out.Line("  ↻ 这条任务中断过 " + std::to_string(task.attempts) + " 次，但上一趟没留下任何真进展 —— 按全新任务跑");
      }
    }
  }
  if (env.loop.compact_next_turn) {
    session.clear();
    base::Result<vocab::Checkpoint> cp = gateway::GetCheckpoint(client, env.ctx, task.id);
    if (!cp.ok()) {
      out.Line("  ✂️ 上下文到阈值，这一轮 compact：取不到进度记录，改按 Goal 重新起（可能会重做一些已做过的事）:" +
               Safe(cp.error().message()));
    } else if (!cp->Empty()) {
      checkpoint_preamble = cp->Preamble();
      std::string brief = vocab::Brief(env.loop.state.plan);
      if (!brief.empty()) checkpoint_preamble += "\n" + brief;
      from_checkpoint = true;
      const std::string steps = std::to_string(cp->steps.size()), files = std::to_string(cp->files.size());
      out.Line("  ✂️ 上下文到阈值，这一轮 compact：丢掉旧对话，改用 MarrowBay 自己的进度记录续跑（" + steps + " 步 / " +
               files + " 个已改动文件） —— Goal 没变，任务接着跑");
      continuity += "上下文到阈值已压缩：改用进度记录续跑（" + steps + " 步 / " + files +
                    " 个已改动文件），旧对话不再随每一轮重灌。";
    } else {
      out.Line("  ✂️ 上下文到阈值，这一轮 compact：还没有可用的进度记录，按 Goal 重新起");
    }
  }
  ComposedPrompt prompt =
      ComposePrompt(checkpoint_preamble, employee_preamble, UpstreamFrame(env.ctx, client, task), task);
  std::string system = WithTurnSignalProtocol(prompt.system_text);
  if (planning_frame.get()) system = WithPlanningFrame(system);
  if (!env.loop.children_brief.empty()) system += "\n" + env.loop.children_brief;
  std::string verdict_line;
  std::string round_brief = LoopRoundBrief(&env.loop.state, env.loop.last);
  if (!round_brief.empty()) {
    system += "\n" + round_brief;
    verdict_line = LoopRoundVerdict(env.loop.last);
    out.Line("  " + LoopBriefTerminalLine(env.loop.last.turns + 1, Safe(env.loop.last.reason), verdict_line));
  }
  if (from_checkpoint) system = InjectWorkspaceMemory(env.cfg.path, system);
  ContextDelivery delivery = DeliverOrchestratorContext(&adapter, version, choice.program, system, out);
  run_args.insert(run_args.end(), delivery.args.begin(), delivery.args.end());
  const std::string run_prompt = delivery.prefix + prompt.user_turn;
  if (std::string l = ContextTerminalLine(delivery.route, name, delivery.args); !l.empty()) out.Line("  " + l);
  if (std::string l = AttemptCarryTerminalLine(task.attempts, LastFailureSentToModel(task), verdict_line); !l.empty()) {
    out.Line("  " + Safe(l, true));
  }
  if (!env.loop.compact_next_turn && !env.loop.last.session_id.empty() && adapter.SupportsResume()) {
    session = env.loop.last.session_id;
    out.Line("  ↻ 主循环第 " + std::to_string(env.loop.last.turns + 1) + " 轮：接着上一轮的会话继续（" + name +
             " 会话 " + Safe(session) + "）");
  }

  base::trace::Step("prompt ready");
  SettleEnv(env);
  // Side workers and the run.
  ProgressSink sink(env.ctx, client, out, task.id, std::chrono::milliseconds(800));
  if (env.loop.progress_seq > 0) sink.ResumeSeq(env.loop.progress_seq);
  // The Runtime's start is made ready (command line, environment, boundary)
  // beside the baseline, on a worker of its own; its process starts only
  // once the baseline is in hand, and not at all when the turn ends first.
  // The run's output lines reach the activity once there is one: it is made
  // before the start is let go.
  std::atomic<TurnActivity*> observer{nullptr};
  RunRequest req;
  req.extra = run_args;
  req.effective = std::map<std::string, bool>(granted.begin(), granted.end());
  if (gate_on) req.exec_gate = exec_gate->Launch();
  req.sandbox = boundary.first;
  req.no_boundary_why = boundary.second;
  req.text = run_prompt;
  req.resume = session;
  req.progress = [&sink](const std::string& k, const std::string& a, const std::string& d) { sink.Push(k, a, d); };
  if (channel) req.extra_env = channel->Env();
  if (hooks->activity) {
    req.on_line = [&observer](std::string_view line) {
      if (TurnActivity* a = observer.load(std::memory_order_acquire)) a->ObserveLine(line);
    };
  }
  req.hold = runtimes::StartGate::Shut();
  platform::CancelToken run_ctx = turn_ctx.Child();
  RunAhead first_run([&, r = req] { return RunRuntime(run_ctx, env.cfg, adapter, kind, choice.program, r, out); },
                     req.hold);

  for (const auto& note : pa->notes) {
    if (Trim(note).rfind("⚠️", 0) == 0) sink.Push("permission_note", "这一趟的权限边界有话要说", note);
  }
  if (!continuity.empty()) sink.Push("session_continuity", "上一段对话", continuity);
  if (channel) {
    for (const auto& [k, note] : channel->Notes()) sink.Push(k, "这一趟的工具通道有话要说", note);
  }
  if (!degraded_web.empty()) sink.PushNote("web", "降级执行：这一趟没有联网", degraded_web);

  // The round's baseline, before the Runtime can touch anything; given back
  // on every way out of the turn. The workspace's stamps before the run,
  // from one walk: the full scan (the enforcement check, whether files
  // changed) and the artifact scan (build outputs and packages stay in
  // view). A walk over its budget is skipped and said so.
  std::unique_ptr<TurnChanges> changes = look->TakeChanges();
  base::ScopeExit close_changes([&changes] {
    if (changes) changes->Close();
  });
  base::trace::Step("baseline in hand");
  WorkspaceScan full_before, art_before;
  if (std::optional<WorkspaceScans> before = look->TakeScans()) {
    full_before = std::move(before->full);
    art_before = std::move(before->artifacts);
    if (!before->note.empty()) out.Line("  · " + Safe(before->note));
  }
  // The live activity of the run; closed (its list flushed) before the
  // baseline and the journals go.
  std::unique_ptr<TurnActivity> activity;
  if (hooks->activity) {
    TurnActivityInput ai;
    ai.task_id = task.id;
    ai.attempts = task.attempts;
    ai.dir = env.cfg.path;
    ai.kind = kind;
    ai.streams = adapter.SupportsStream();
    ai.changes = changes.get();
    ai.gate = exec_gate.get();
    ai.channel = channel.get();
    ai.artifacts_before = art_before.stamps;
    ai.note = [&sink](std::string_view k, std::string_view text, std::string_view detail) {
      sink.PushNote(std::string(k), std::string(text), std::string(detail));
    };
    activity = hooks->activity(turn_ctx, client, ai);
  }
  base::ScopeExit close_activity([&activity] {
    if (activity) activity->Close();
  });

  observer.store(activity.get(), std::memory_order_release);
  std::optional<LiveChanges> live;
  if (changes || activity) live.emplace(changes.get(), activity.get(), client, task.id, hooks->live_changes_every);
  // What git runs from the repository (config, hooks), as it was.
  std::unique_ptr<KeptRepoConfig> repo_config =
      hooks->keep_repo_config ? hooks->keep_repo_config(env.cfg.path) : nullptr;
  base::trace::Step("runtime starting");
  TurnRunResult run = first_run.Release();
  if (run.status == "failed" && !req.resume.empty() && IsResumeSessionMissing(run.error) && !turn_ctx.Cancelled()) {
    out.Line("  ↻ " + name + " 说会话 " + Safe(req.resume) + " 已经不在了 —— 忘掉它，这一趟换新会话重跑一次");
    (void)store.RemoveSession(name, task.employee_id);
    store.ForgetTaskSession(name, task.employee_id, task.id);
    req.resume.clear();
    req.hold = {};
    run = RunRuntime(turn_ctx.Child(), env.cfg, adapter, kind, choice.program, req, out);
  }
  base::trace::Step("runtime ended");
  const std::vector<std::string> repo_put_back = repo_config ? repo_config->PutBack() : std::vector<std::string>();
  for (const auto& l : repo_put_back) out.Line("  🧱 仓库的可执行配置：" + Safe(l));
  if (!repo_put_back.empty()) sink.Push("permission", "这一趟改了仓库的可执行配置，已还原", Join(repo_put_back, "；"));
  // The workspace after the run, from one walk under both rule sets: the
  // activity's last look, the change set's artifact evidence, the refusal
  // handling and the enforcement check all read it. The enforcement check
  // reads only the two walks: it starts as soon as the walk has ended,
  // beside the rest of the evidence. The walk runs beside the final change
  // set when the set does not need the activity's last look at the files
  // (which reads the walk); the background build processes are looked for
  // meanwhile too. A run that no interruption ends starts them at once,
  // before the live ticks are stopped (the walk reads only the folder; the
  // baseline stays the ticks' until they have stopped), beside the turn's
  // last progress and the session it keeps.
  std::optional<WorkspaceScans> after_scans;
  std::shared_future<WorkspaceScans> scanning_after;
  // The walks before and after the run held side by side once, as soon as
  // the walk after it has ended, on its thread: every reader of the two
  // walks below reads these. Null where either walk is missing. The walk
  // itself is handed out before: a reader that needs only the walk after
  // (the final set's untracked files) goes on beside the comparison.
  struct Compared {
    std::shared_ptr<const vocab::StampComparison> full, artifacts;
  };
  std::shared_future<Compared> comparing;
  std::future<runtimes::ForeignDaemons> looking_for_daemons;
  std::future<EnforcementVerdict> checking;
  // The walk's thread, waited for before what it reads goes.
  std::future<void> walking_after;
  // The files whose modification or change time in the walk before the run
  // is at or after this (2 s before the turn began, or the time from which
  // the round's baseline holds stamps unsure when that is earlier: its look
  // may have begun before the turn) are listed by the comparison: one may
  // have changed again since without its stamp telling, and the final set
  // asks git about those it finds too young.
  const int64_t recent_since = std::min(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          (std::chrono::system_clock::now() -
           std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - started) -
           std::chrono::seconds(2))
              .time_since_epoch())
          .count(),
      changes ? changes->UnsureSince() : std::numeric_limits<int64_t>::max());
  auto start_after_walk = [&] {
    if (!hooks->scan_workspace) return;
    auto compared = std::make_shared<std::promise<Compared>>();
    comparing = compared->get_future().share();
    auto walked = std::make_shared<std::promise<WorkspaceScans>>();
    scanning_after = walked->get_future().share();
    walking_after = std::async(std::launch::async, [hooks, dir = env.cfg.path, walked, compared, &full_before,
                                                    &art_before, recent_since] {
      base::trace::Step("walk after starts");
      WorkspaceScans scans;
      try {
        scans = hooks->scan_workspace(dir, kScanBudget);
      } catch (...) {
        walked->set_exception(std::current_exception());
        compared->set_exception(std::current_exception());
        return;
      }
      base::trace::Step("walk after ended");
      // Its tables are shared, not copied.
      walked->set_value(scans);
      Compared c;
      try {
        const vocab::StampComparison::Options opts{recent_since};
        if (art_before.stamps && scans.artifacts.stamps) {
          c.artifacts = vocab::StampComparison::Make(art_before.stamps, scans.artifacts.stamps, opts);
        }
        if (full_before.stamps && scans.full.stamps) {
          c.full = c.artifacts && full_before.stamps == art_before.stamps && scans.full.stamps == scans.artifacts.stamps
                       ? c.artifacts
                       : vocab::StampComparison::Make(full_before.stamps, scans.full.stamps, opts);
        }
      } catch (...) {
        compared->set_exception(std::current_exception());
        return;
      }
      compared->set_value(std::move(c));
      base::trace::Step("walks compared");
    });
    checking = std::async(std::launch::async, [&full_before, sa = scanning_after, cf = comparing, &granted, &env,
                                               &task] {
      const WorkspaceScan& now = sa.get().full;
      const vocab::Scope scope = vocab::NewScope(env.cfg.path, task.id);
      EnforcementVerdict v = [&] {
        if (const auto& c = cf.get().full) return CheckEnforcement(*c, granted, scope, now.link_free);
        return CheckEnforcement(full_before.stamps ? &*full_before.stamps : nullptr,
                                now.stamps ? &*now.stamps : nullptr, granted, scope, now.link_free);
      }();
      base::trace::Step("enforcement verdict made");
      return v;
    });
    looking_for_daemons = std::async(std::launch::async, [dir = env.cfg.path, granted] {
      runtimes::ForeignDaemons d = runtimes::DetectForeignDaemons(dir, granted);
      base::trace::Step("build daemons looked for");
      return d;
    });
  };
  if (!control.Take() && !(env.ctx.Cancelled() && run.status != "done") &&
      run.error.rfind("runtime_stalled: ", 0) != 0) {
    start_after_walk();
  }
  live.reset();
  vocab::TurnSplit signal = TakeTurnIntent(run.text);
  vocab::PlanSplit plan = TakePlan(signal.text);
  std::string answer = plan.text;
  const gateway::UsageWire usage = UsageOf(run);
  // The task's own session is written beside the rest of the turn: the
  // final set, the judgement and the result. It is on disk before the task
  // can be handed on (an interruption below, a switch, a refusal or a
  // dropped tool channel that hands it over), before another round of the
  // task starts, and once the result is out, before the turn ends: the
  // write (a synced file) holds up no post to the gateway.
  std::future<void> session_saving;
  if (run.status == "done" && !run.session_id.empty()) {
    session_saving = std::async(std::launch::async, [&store, &name, &task, session = run.session_id, &task_home] {
      (void)store.SaveTaskSession(name, task.employee_id, task.id, session, task_home);
      base::trace::Step("task session saved");
    });
  }
  auto session_saved = [&session_saving] {
    if (session_saving.valid()) session_saving.get();
  };
  // The run's last progress goes out on a worker while the turn reads the
  // Runtime's writes and starts its final set. The gateway still gets it
  // before anything else of the turn: the activity list posts nothing until
  // it is out, and the turn waits for it before it prints, pushes progress
  // or asks the gateway anything itself.
  if (activity) activity->HoldPosts();
  std::future<void> flushing = std::async(std::launch::async, [&sink, &activity] {
    sink.Flush();
    base::trace::Step("progress flushed");
    if (activity) activity->ReleasePosts();
  });
  auto flushed = [&flushing] {
    if (flushing.valid()) flushing.get();
  };

  // Interruptions: the user's control word, the executor's stop, a stall.
  if (std::optional<std::string> word = control.Take()) {
    flushed();
    session_saved();
    if (*word == "pause") {
      base::Error e = gateway::Release(client, platform::CancelToken(), task.id, "user_action", "用户暂停了这条任务",
                                       kind, {});
      if (!e) {
        out.Line("  ⏸ 用户暂停了这条任务，已停掉 Runtime 并交还队列 —— 等 resume");
        return {};
      }
      out.Line("  ⚠️ 暂停交还队列没成功: " + Safe(e.message()));
    } else if (*word == "cancel") {
      out.Line("  ⏹ 用户取消了这条任务，已停掉 Runtime");
      return {};
    } else if (*word == "interrupt") {
      SaveWorkspaceCheckpoint(env.cfg, out, task.id, "用户干预（follow-up / 手动恢复）", "");
      base::Error e = gateway::Release(client, platform::CancelToken(), task.id, "user_action",
                                       "用户追加指令 / 手动恢复，这一趟先停下", kind, {});
      if (!e) {
        out.Line("  ↻ 用户干预，已停掉当前趟并交还队列 —— 下一趟带新指令/checkpoint 续跑");
        return {};
      }
      out.Line("  ⚠️ 干预交还队列没成功: " + Safe(e.message()));
    } else {
      out.Line("  ↷ 这条命令已不在本执行体手上（被恢复/交还），停掉本趟");
      return {};
    }
  }
  if (env.ctx.Cancelled() && run.status != "done") {
    flushed();
    session_saved();
    out.Line("  ⏏ 执行体正在退出（前端/执行环境离开），这一趟先停下 —— 任务不算失败");
    base::Error e = HandBack(env, "task_failure", "executor_shutdown", ExecutorShutdownModelText(), kind, usage, true);
    if (!e) {
      out.Line("     已放回队列 —— 执行体回来（或换一台）之后接着做**同一条**任务，上一趟的进度通过 checkpoint 交给它");
      return {};
    }
    out.Line("  ⚠️ 交还队列没成功，只好按失败收场: " + Safe(e.message()));
    run.status = "failed";
    run.error = "执行体退出时没能把这条任务交还队列：" + e.message();
  }
  const std::string stalled_prefix = "runtime_stalled: ";
  if (run.error.rfind(stalled_prefix, 0) == 0) {
    flushed();
    session_saved();
    const std::string reason = run.error.substr(stalled_prefix.size());
    out.Line("  ⏱ 这一趟的 " + name + " 卡住了（" + Safe(reason) + "），已停掉并交还队列");
    const std::string model = "上一趟这条任务交给了 " + kind +
                              "，它**僵住**了（既没有进展、也没有在算、也没有在跟外面说话），执行体把它停掉并把任务放回队列。\n"
                              "    执行体判它僵住的依据：" +
                              Trim(reason) +
                              "\n    **这不是对这条任务的判决** —— 任务本身没有被证明做不成。\n"
                              "    它可能已经改过一部分现场：先核对盘上已经有什么，再决定从哪一步接着做；"
                              "上一趟卡在哪一步，就别用同样的方式再卡一次。";
    base::Error e = HandBack(env, "task_failure", reason, model, kind, usage, true);
    if (!e) {
      out.Line("     已放回队列 —— 本机任何一个合格的执行体都可以接着做，上一趟的进度会通过 checkpoint 交给它");
      return {};
    }
    out.Line("  ⚠️ 交还队列没成功，只好按失败收场: " + Safe(e.message()));
    run.error = "Runtime 卡住了，已停掉：" + reason;
  }

  if (!scanning_after.valid()) start_after_walk();
  // What the final set may read of the walks: the artifact stamps before
  // the run, and those after it once the walk has ended.
  TurnChanges::FinalLook walks;
  if (scanning_after.valid()) {
    walks.before = art_before.stamps;
    walks.after = [scanning_after] { return scanning_after.get().artifacts.stamps; };
    walks.after_left_out = [scanning_after] { return scanning_after.get().left_out; };
    walks.compared = [comparing] { return comparing.get().artifacts; };
  }

  // The files the run changed. A run the executor did not stop gets its set
  // even when the turn's context has ended meanwhile.
  std::optional<vocab::ChangeSet> change_set;
  const bool set_beside_walk = changes && !changes->FinalNeedsLastLook();
  // The activity's last look at the files: its events come before the
  // set's (Finish, below). When the set does not read what the look notes,
  // the look runs beside the set, as soon as the walk has ended.
  auto last_look = [&activity, &comparing](const WorkspaceScans* scans) {
    if (scans && scans->artifacts.stamps) {
      activity->NoteArtifactsAfter(scans->artifacts.stamps, comparing.valid() ? comparing.get().artifacts : nullptr);
    }
  };
  std::future<void> looking;
  if (set_beside_walk) {
    if (activity) activity->NoteWrites();
    base::trace::Step("writes noted");
    if (activity) {
      looking = std::async(std::launch::async, [&activity, &last_look, scanning_after] {
        last_look(scanning_after.valid() ? &scanning_after.get() : nullptr);
        base::trace::Step("last look: walks noted");
        activity->LookAtFiles();
        base::trace::Step("last look done");
      });
    }
    change_set = changes->FinalChanges(platform::CancelToken(), walks);
  }
  base::trace::Step("final set made");
  if (scanning_after.valid()) after_scans = scanning_after.get();
  base::trace::Step("walk after in hand");
  flushed();
  if (looking.valid()) {
    looking.get();
  } else if (activity) {
    last_look(after_scans ? &*after_scans : nullptr);
    activity->Tick();
    base::trace::Step("last look done");
  }
  if (changes) {
    if (!set_beside_walk) change_set = changes->FinalChanges(platform::CancelToken(), walks);
    vocab::ChangeSet& cs = *change_set;
    if (activity) {
      if (std::string note = activity->Finish(&cs); !note.empty()) out.Line("  ⓘ " + Safe(note));
    }
    if (!cs.unavailable.empty()) {
      out.Line("  ⓘ 这一趟的改动集算不出来：" + Safe(cs.unavailable));
    } else if (cs.files && !cs.files->empty()) {
      out.Line("  ✎ 改了 " + std::to_string(cs.files->size()) + " 个文件（+" + std::to_string(cs.added) + " -" +
               std::to_string(cs.deleted) + "）");
      for (const auto& f : *cs.files) {
        out.Line("     " + Safe(f.path) + "  +" + std::to_string(f.added) + " -" + std::to_string(f.deleted));
      }
    }
    if (cs.outside_count > 0) {
      out.Line("  ⚠️ 它还写了工作区外面的 " + std::to_string(cs.outside_count) + " 个文件");
    }
  }
  if (activity && !changes) (void)activity->Finish(nullptr);
  if (change_set && change_set->unavailable.empty() && !repo_put_back.empty()) {
    std::string& note = change_set->attribution_note;
    note += (note.empty() ? "" : "；") + std::string("仓库的可执行配置被这一趟改过，已还原：") + Join(repo_put_back, "；");
  }
  base::trace::Step("set finished");
  const bool changes_known = change_set && change_set->unavailable.empty() && change_set->files.has_value();
  const bool files_changed = changes_known && !change_set->files->empty();

  // A failure that names a switch class: the same Runtime recovers in the
  // next turn, or the task goes to another Runtime. A run the executor
  // stopped has no evidence and so no class.
  const std::string switch_cls =
      run.status == "failed" && hooks->switch_class ? hooks->switch_class(run.evidence) : std::string();
  const int streak = env.loop.NoteSwitchSignal(switch_cls);
  if (!switch_cls.empty() && hooks->decide_switch) {
    const bool progressed = env.loop.state.turns > 0 || files_changed || (activity && activity->Actions() > 0);
    const SwitchChoice sc = hooks->decide_switch(switch_cls, streak, progressed, env.loop);
    const std::string detail = SwitchEvidenceDetail(run.error);
    if (!detail.empty()) {
      const std::string headline = switch_cls == "runtime_spawn_failed"
                                       ? std::string("起不了进程（执行环境问题，不是权限不兼容）")
                                       : "底层原因（" + switch_cls + "）";
      out.Line("  ✗ " + kind + " " + headline + "：" + Safe(detail));
    }
    if (sc.stay) {
      out.Line("  ⟲ " + kind + " 这一趟" + Safe(sc.explanation));
      sink.Push("recovery", "撞上换家信号，但先由同一家恢复", kind + " 这一趟" + sc.explanation);
      if (sc.backoff.count() > 0 &&
          client.clock().Wait(env.ctx, sc.backoff, std::nullopt) != gateway::Clock::Woke::kElapsed) {
        out.Line("  ⏹ 退避期间执行体被取消，不再等");
      }
    } else {
      out.Line("  ⏻ " + kind + " " + switch_cls + "，已交还队列换 Runtime（同一 Task ID 继续）");
      out.Line("     " + Safe(sc.explanation));
      const std::string reason = SwitchReleaseReason(switch_cls, detail);
      sink.Flush();
      session_saved();
      base::Error e =
          HandBack(env, "runtime_switch", reason, SwitchModelReason(kind, switch_cls, detail), kind, usage, true);
      if (!e) {
        out.Line("     已放回队列 —— 这家进入本轮 exclusion，Resolver 继续挑下一家");
        SaveRuntimeSwitchDecision(env.cfg, out, task.id, kind, reason);
        return {};
      }
      out.Line("  ⚠️ 交还队列没成功，只好按失败收场: " + Safe(e.message()));
    }
  }

  // A run in which the Runtime refused commands goes to the refusal
  // handling first: a permission card, a denial report, a hand-over to
  // another Runtime or a failure settles the task there; a finished run
  // whose refusals cost nothing is reported as usual.
  if (!run.denials.empty() && hooks->handle_denials) {
    DenialRun dr;
    dr.kind = kind;
    dr.task = task;
    dr.perms = rec;
    dr.sink = &sink;
    dr.state = run.status;
    dr.changed = files_changed;
    // Whether the workspace moved at all since the run began: the full
    // scan, else the artifact scan.
    if (after_scans) {
      dr.changed = false;
      if (full_before.stamps) {
        const WorkspaceScan& now = after_scans->full;
        dr.changed = now.stamps && now.MovedSince(full_before);
      }
      if (!dr.changed && art_before.stamps) {
        const WorkspaceScan& now = after_scans->artifacts;
        dr.changed = now.stamps && now.MovedSince(art_before);
      }
    }
    dr.denials = run.denials;
    if (files_changed) {
      std::string changes_json = base::WriteJson(vocab::ToJson(*change_set));
      dr.interrupted_changes = [changes_json] { return std::optional<std::string>(changes_json); };
    }
    session_saved();
    if (hooks->handle_denials(env.ctx, client, env.scheduler, env.cfg, out, dr) == DenialOutcome::kHandled) {
      sink.Flush();
      return {};
    }
  }

  // Evidence and the outcome verdict.
  OutcomeInput in;
  in.answer = answer;
  in.error_channel = Trim(run.stderr_text + "\n" + run.error);
  in.turn_intent = signal.intent;
  in.runtime_denials = run.denials;
  in.write_granted = write_granted;
  if (exec_gate) {
    in.gate_denials = exec_gate->Refusals();
    in.gate_denial_count = static_cast<int>(in.gate_denials.size());
  }
  // What the run's activity proves: its tool calls, process starts and
  // verifications, the refusals of the gate and the tool server, and the
  // background services it leaves running.
  ActivityEvidence ae;
  if (activity) ae = activity->Evidence(task.GoalText());
  base::trace::Step("activity evidence read");
  for (const auto& svc : ae.kept_services) {
    out.Line("  🟢 后台服务保留：" + Safe(svc.name) + "（pid " + std::to_string(svc.pid) + "，日志 " + Safe(svc.log) +
             "）");
  }

  // The enforcement check: the workspace after the run against the tiers
  // granted, and the long-running build processes the check cannot cover.
  WorkspaceScan full_after;
  std::optional<EnforcementVerdict> enforcement;
  if (after_scans) {
    enforcement = checking.get();
    full_after = std::move(after_scans->full);
    const runtimes::ForeignDaemons daemons = looking_for_daemons.get();
    enforcement->daemons_checked = daemons.available;
    if (!daemons.daemons.empty()) {
      std::vector<std::string> said;
      for (const auto& d : daemons.daemons) said.push_back(d.Text());
      enforcement->caveat = ForeignDaemonsCaveat(said);
      out.Line("  ⚠️ " + Safe(enforcement->caveat));
    }
    in.enforcement_violation = enforcement->violated;
    in.enforcement_text = enforcement->detail;
  }
  base::trace::Step("enforcement checked");

  // The file the task names: inside the Runtime's own folders it is the
  // delivery, so none of them is discounted in this turn.
  const std::optional<vocab::CapabilityNeed> want = vocab::FileDeliveryIntentFrom(task.GoalText());
  std::string scaffold_kind = kind;
  if (want && !Trim(want->target).empty() && IsRuntimeScaffold(want->target, kind)) {
    out.Line("  ⓘ 这条任务点名要的 " + Safe(want->target) + " 就在这一家 Runtime 自己的目录里 —— 那是交付，不是脚手架，这一趟一条都不摘");
    scaffold_kind.clear();
  }
  // Files changed: the two full scans, outside the Runtime's own folders;
  // without both, the final change set.
  const bool scans_compared = full_before.stamps && full_after.stamps;
  const Compared compared = comparing.valid() ? comparing.get() : Compared{};
  in.evidence.files_changed =
      !scans_compared ? files_changed
      : compared.full ? MovedBeyondRuntimeScaffold(*compared.full, scaffold_kind)
                      : ChangedBeyondRuntimeScaffold(*full_before.stamps, *full_after.stamps, scaffold_kind);
  bool artifacts_checked = false;
  if (!in.evidence.files_changed && after_scans) {
    const WorkspaceScan& fresh = after_scans->artifacts;
    if (fresh.stamps) {
      // Without the walk before the run there is nothing to compare with.
      in.evidence.artifacts_changed = compared.artifacts
                                          ? MovedBeyondRuntimeScaffold(*compared.artifacts, scaffold_kind)
                                          : art_before.stamps != nullptr &&
                                                ArtifactSignalsDelivery(true, *art_before.stamps, *fresh.stamps,
                                                                        scaffold_kind);
      artifacts_checked = art_before.stamps != nullptr;
    }
  }
  in.plan_files = PlanArtifactsAmong(std::set<std::string>(ae.written.begin(), ae.written.end()), env.cfg.path);
  in.delivery_checkable = hooks->scan_workspace ? scans_compared || artifacts_checked : changes_known;
  if (want) {
    in.delivery_intent = true;
    in.delivery_intent_why = want->why;
    // A workspace too large to scan: the named file itself still tells.
    if (!in.delivery_checkable && DeliveryTargetMissing(env.cfg.path, want->target, ae.written)) {
      in.delivery_intent_why += "；盘上没有 " + want->target + "（这一趟工作区太大没扫成，只核了这一个文件）";
      in.delivery_checkable = true;
    }
    // Nothing changed in this turn, an earlier one did, and the file is
    // there: the task was delivered before.
    if (!in.evidence.files_changed && !in.evidence.artifacts_changed && env.loop.state.ChangedFilesInEarlierTurn() &&
        DeliveryTargetPresenceOf(env.cfg.path, want->target) == TargetPresence::kPresent) {
      in.delivered_earlier = true;
      in.evidence.delivered_earlier_turn = true;
      const std::string note = "点名的 " + want->target + " 已经在盘上，而这条任务更早的轮次真的动过文件 —— " +
                               "这一趟零改动是**跨轮幂等**（上一轮已经做完了），不是零交付";
      out.Line("  ⓘ " + Safe(note));
      sink.PushNote("verify", "上一轮已经交付过了", note);
    }
  }
  in.evidence.has_conclusion = !Trim(answer).empty();
  in.evidence.usage = {usage.tokens_in, usage.tokens_out, usage.tokens_cache_read, usage.tokens_cache_write,
                       usage.cost_usd};
  in.evidence.usage_observable = usage.usage_observable;
  in.evidence.duration_ms = usage.duration_ms;
  in.exec_verified_earlier = ExecVerifiedEarlierOf(&env.loop);
  if (std::optional<vocab::CapabilityNeed> run_intent = vocab::ExecIntentFrom(task.GoalText())) {
    in.exec_intent = true;
    in.exec_intent_why = run_intent->why;
  }
  for (const auto& e : in.gate_denials) {
    if (!e.scope) continue;
    ++in.scope_violations;
    if (!e.why.empty()) in.scope_why.push_back(e.why);
  }
  if (activity) {
    in.evidence.tool_calls = ae.tool_calls;
    in.evidence.tool_calls_failed = ae.tool_calls_failed;
    in.evidence.tool_calls_failed_why = ae.tool_calls_failed_why;
    in.evidence.process_execs = ae.process_execs;
    in.evidence.verify_failed = ae.verify_failed;
    in.evidence.verify_ok = ae.verify_ok;
    in.evidence.verify_failed_why = ae.verify_failed_why;
    in.evidence.commands_run = ae.commands_run;
    in.evidence.tool_calls_observable = ae.tool_calls_observable;
    in.evidence.blocked_actions = ae.blocked_actions;
    in.blocked_actions = ae.blocked_actions;
    in.ledger_lines = ae.ledger_lines;
    if (!ae.channel_denials.empty()) {
      int scoped = 0;
      for (auto& d : ae.channel_denials) {
        if (d.scope) {
          ++scoped;
          ++in.scope_violations;
          if (!d.why.empty()) in.scope_why.push_back(d.why);
        }
        in.gate_denials.push_back(std::move(d));
      }
      in.gate_denial_count += static_cast<int>(ae.channel_denials.size());
      out.Line("  🛡 受控通道拦下 " + std::to_string(ae.channel_denials.size()) + " 条（其中越界 " +
               std::to_string(scoped) + " 条）—— 这几条也进终态复核");
    }
  }
  in.tool_server_wired = channel && channel->Carried();
  in.needs_tool_channel = hooks->task_needs_tool_channel && hooks->task_needs_tool_channel(granted);
  if (exec_gate) {
    in.perm_gate_missing_why = exec_gate->MissingWhy();
    in.perm_gate_missing = !Trim(in.perm_gate_missing_why).empty();
  }
  RuntimeOutcome outcome = ClassifyRuntimeOutcome(in);
  // Acting on the verdict: a card for a plan-only run, a hand-over when the
  // controlled tools were dropped, else the status the verdict leaves.
  OutcomeActsInput acts;
  acts.kind = kind;
  acts.version = version;
  acts.granted = granted;
  acts.task_only = rec.task_only;
  acts.channel_tiers = ae.channel_tiers;
  acts.plan_files = in.plan_files;
  if (exec_gate) acts.tally = exec_gate->Tally();
  acts.enforcement = enforcement ? &*enforcement : nullptr;
  acts.usage = usage;
  TurnStatus turn_status{run.status, run.error};
  // A Runtime that dropped the controlled tools may be handed over there.
  if (outcome.rule == "tool_channel_dropped_by_runtime") session_saved();
  if (ActOnOutcome(env, sink, outcome, acts, turn_status) == OutcomeActs::kTurnEnded) {
    sink.Flush();
    return {};
  }
  std::string status = turn_status.status;
  std::string failure = turn_status.failure;

  // The session the next task resumes, as this run ended. Kept before a
  // further turn of the task starts, or once the result is posted: the post
  // does not wait for it.
  const bool keep_session = run.status == "done" && !run.session_id.empty() && status == "done";
  auto settle_session = [&] {
    if (keep_session) {
      if (base::Error e = store.SaveSessionOf(name, task.employee_id, run.session_id, task.id)) {
        out.Line("  ⚠️ 会话标识未能保存，下一条命令将从新会话开始: " + Safe(e.message()));
      }
    } else if (!store.LoadSession(name, task.employee_id).empty()) {
      if (base::Error e = store.RemoveSession(name, task.employee_id)) {
        out.Line("  ⚠️ 会话复位未成功，下一条命令可能接到一个没收尾的会话: " + Safe(e.message()));
      } else {
        out.Line("  ↺ 这一条没有干净收场，已复位会话——下一条命令从新会话开始，免得它接着干这一条没做完的事");
      }
    }
  };

  // The web evidence: a task that asks for current information is not done
  // without a web call the Runtime's stream showed.
  {
    WebFacts wf;
    wf.text_asks_web = text_asks_web;
    wf.any_need_web = any_need_web;
    wf.web_granted = vocab::IsGranted(granted, vocab::tier::kWeb);
    wf.observable = WebObservabilityOf(&adapter);
    wf.web_seen = sink.Web().used;
    wf.status = status;
    wf.adapter_name = name;
    if (hooks->scan_workspace) {
      if (full_before.stamps && full_after.stamps) wf.touched = full_after.MovedSince(full_before);
      if (wf.touched != true && art_before.stamps && after_scans) {
        const WorkspaceScan& now = after_scans->artifacts;
        if (now.stamps && now.MovedSince(art_before)) wf.touched = true;
      }
    } else if (changes_known) {
      wf.touched = files_changed;
    }
    const WebJudgement wj = JudgeWebEvidence(wf);
    if (wj.kind == WebJudgement::Kind::kFail) {
      status = "failed";
      failure = wj.message;
      out.Line("  ✗ " + Safe(wj.message));
      sink.PushNote("web", wj.action, wj.message);
    } else if (wj.kind == WebJudgement::Kind::kNote) {
      out.Line("  ⓘ " + Safe(wj.message));
      sink.PushNote("web", wj.action, wj.message);
    }
  }

  // The delivery gate, the next step and the conclusion. Without a change
  // set (no change tracking, or none could be made) delivery is "unknown".
  DeliveryFacts facts;
  facts.status = status;
  facts.delivered = !changes_known ? "unknown" : files_changed ? "yes" : "no";
  facts.observed = changes_known;
  if (changes_known) {
    for (const auto& f : *change_set->files) facts.deliverables.push_back(f.path);
    if (files_changed) facts.artifact_kinds.push_back("diff");
  }
  facts.delivery_intent = in.delivery_intent;
  facts.delivered_earlier = in.delivered_earlier;
  facts.answer = answer;
  facts.exec_verified_earlier = in.exec_verified_earlier;
  facts.outcome_kind = outcome.kind;
  base::trace::Step("delivery gate");
  GateVerdict gate = DeliveryGateVerdict(status, static_cast<int>(run.denials.size()), outcome.kind, outcome.rule, facts);
  std::string missing = gate.missing.empty() ? "" : "（差：" + Join(gate.missing, "、") + "）";
  if (status == "done" && gate.verdict == "FAILED") {
    status = "failed";
    failure = "交付闸判这一趟没有交付：" + gate.why + missing;
    out.Line("  ⛔︎ " + Safe(failure));
    sink.Push("permission", "交付闸把「已完成」改成了失败", failure);
  } else if (gate.verdict == "INSUFFICIENT_EVIDENCE") {
    const std::string note = "这一趟收场了，但证据不足以证明它做成了：" + gate.why + missing;
    out.Line("  ⓘ " + Safe(note));
    sink.PushNote("verify", "证据不足，不按已完成签收", note);
  }
  NextStepInput ns;
  ns.verdict = gate.verdict;
  ns.intent = signal.intent;
  ns.state = &env.loop.state;
  ns.budget = env.loop.budget;
  ns.verify_step_turn = env.loop.verify_step_turn;
  NextStepDecision next = DecideNextStep(ns);
  if (next.code == kContinue || next.code == kRetryAfterFailure || next.code == kCheckPlanStep) {
    session_saved();
    settle_session();
    out.Line("  ↻ 这一趟没到头，接着干：" + Safe(next.reason));
    sink.Push("recovery", "这一趟没到头，主循环接着推进", next.reason);
    sink.Flush();
    if (change_set) vocab::KeepTurnFiles(env.loop.earlier_changes, *change_set);
    TurnResult r;
    r.another = true;
    r.code = next.code;
    r.verdict = gate.verdict;
    r.summary = answer;
    r.error = failure;
    r.reason = next.reason;
    r.progress_seq = sink.NextSeq();
    r.session_id = run.session_id;
    r.input_tokens = usage.tokens_in;
    r.cache_read_tokens = usage.tokens_cache_read;
    r.usage_observable = usage.usage_observable;
    r.plan = plan.plan;
    return r;
  }
  if (next.code == kStop) {
    out.Line("  ⏹ 主循环收场：" + Safe(next.reason));
    sink.PushNote("recovery", "主循环收场", next.reason);
  }
  sink.Flush();
  const std::string took = CompactDuration(Clock::now() - started);
  if (status == "done") {
    out.Line("✓ 完成（" + took + "）\n" + Safe(IndentAnswer(answer), true));
  } else {
    out.Line("✗ " + status + "（" + took + "）" + Safe(failure, true));
  }
  ObservedDelivery observed;
  observed.verdict = gate.verdict;
  observed.kind = kind;

  gateway::ResultReport report;
  report.error = failure;
  report.ran_runtime = kind;
  report.verdict = gate.verdict;
  if (changes_known) report.files_touched = files_changed;
  if (change_set) {
    vocab::MergeEarlierTurns(*change_set, env.loop.earlier_changes, [&env](const std::string& rel) {
      std::error_code ec;
      return std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::path(env.cfg.path) / rel, ec));
    });
    report.changes = change_set;
  }
  gateway::RunEvidence ev;
  ev.usage = usage;
  ev.files_changed = in.evidence.files_changed;
  ev.artifacts_changed = in.evidence.artifacts_changed;
  ev.delivered_earlier_turn = in.evidence.delivered_earlier_turn;
  ev.tool_calls = in.evidence.tool_calls;
  ev.tool_calls_failed = in.evidence.tool_calls_failed;
  ev.commands_run = in.evidence.commands_run;
  ev.process_execs = in.evidence.process_execs;
  ev.verify_failed = in.evidence.verify_failed;
  ev.verify_ok = in.evidence.verify_ok;
  ev.blocked_actions = in.evidence.blocked_actions;
  report.evidence = ev;
  if (signal.intent.Explicit()) report.turn_intent = signal.intent;
  base::trace::Step("result posting");
  const base::Error last = PostResult(client, task.id, status, answer, report);
  const bool posted = !last;
  // What need not hold up the result, kept once it is out.
  session_saved();
  settle_session();
  SaveWorkspaceMemory(env.cfg, out, task.id, status, answer, failure, observed);
  if (posted) return {};
  Conclusion kept;
  kept.status = status;
  kept.summary = answer;
  kept.error = failure;
  kept.verdict = gate.verdict;
  kept.ran_runtime = kind;
  KeepUndeliveredConclusion(client, out, task.id, last, kept);
  return {};
}

}  // namespace executor
