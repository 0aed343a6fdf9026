// The opening of a turn: the Runtime (with the last chance to install
// one), the turn's context and watchers, the look at the workspace, the
// claim's permission record and the needs of the task.
#include "platform/step_trace.h"
#include "executor/agent.h"
#include "executor/delivery.h"
#include "turn/employee_preamble.h"
#include "executor/env_precheck.h"
#include "executor/handback.h"
#include "executor/look_start.h"
#include "executor/loop_services.h"
#include "turn/overlap.h"
#include "turn/perm_fetch.h"
#include "turn/round_brief.h"
#include "executor/scheduler.h"
#include "turn/turn_signal.h"
#include "turn/turn_state.h"
#include "turn/web_evidence.h"
#include "front/local_state.h"
#include "front/usage.h"
#include "gateway/http_error.h"
#include "vocab/child_perms.h"
#include "vocab/config_roots.h"
#include "vocab/intent_needs.h"
#include "vocab/text_clip.h"
#include "vocab/text_util.h"
#include "base/duration.h"
#include <cstdlib>

namespace executor {
namespace {

// How often the task's command state is read while the turn runs.
constexpr std::chrono::seconds kCommandWatchEvery{10};

// How long a permission read that fails for a passing reason (the gateway
// unreachable, or answering that it cannot serve now) is tried again
// before the task is handed back, and the pauses between the tries.
// MARROWBAY_PERMISSIONS_PATIENCE, a duration above zero, shortens or
// lengthens the patience.
constexpr std::chrono::seconds kPermsPatience{180};
constexpr std::chrono::seconds kPermsFirstPause{2};
constexpr std::chrono::seconds kPermsLongestPause{30};

std::chrono::nanoseconds PermsPatience() {
  const char* env = std::getenv("MARROWBAY_PERMISSIONS_PATIENCE");
  auto d = base::ParseDuration(vocab::text::TrimSpace(env ? env : ""));
  if (d.ok() && d->count() > 0) return *d;
  return kPermsPatience;
}

// The task's permission record, read again while the failure is one that
// may pass and the patience lasts: a gateway that is down or overloaded for
// a moment is not the task's failure, and a hand-back would count as one.
gateway::PermsResult ReadPermissionsPatiently(TurnState& t) {
  TurnEnv& env = t.env;
  const auto give_up = std::chrono::steady_clock::now() + PermsPatience();
  std::chrono::seconds pause = kPermsFirstPause;
  for (int tries = 1;; ++tries) {
    gateway::PermsResult r = gateway::PermissionsFor(t.client, env.ctx, t.task.id);
    if (!r.error || ClassifyPermFetchError(env.ctx, r.error) != PermFetchFailure::kUnreachable) return r;
    if (std::chrono::steady_clock::now() + pause > give_up) return r;
    t.out.Line("  ↻ 读取本设备权限第 " + std::to_string(tries) + " 次没成功（" +
               Safe(vocab::OneLine(r.error.message(), 200)) + "），" + base::FormatDuration(pause) +
               " 后再读 —— 网关这一刻的毛病，不算任务失败");
    if (env.ctx.WaitFor(pause)) return r;
    pause = std::min(pause * 2, kPermsLongestPause);
  }
}

// The workspace as the turn began (artifact rules), which a hand-back
// compares the folder with; waits for the look's walk. Null without one.
std::shared_ptr<const Scan> StartStamps(PreRunLook* look) {
  if (look == nullptr) return nullptr;
  std::optional<WorkspaceScans> scans = look->TakeScans();
  return scans ? scans->artifacts.stamps : nullptr;
}

// The permission record could not be read: stopping, refused or unreachable.
void PermFetchFailed(TurnEnv& env, PreRunLook* look, const base::Error& err) {
  SettleEnv(env);
  Printer& out = env.out;
  const std::string msg = Safe(err.message());
  switch (ClassifyPermFetchError(env.ctx, err)) {
    case PermFetchFailure::kStopping: {
      out.Line("  ⏏ 执行体正在退出，还没读到本设备权限 —— 这一趟先停下，任务不算失败");
      const std::string reason = "executor_exiting_before_permissions";
      base::Error rel = HandBack(env, StartStamps(look).get(),
                                 {"task_failure", reason, ExecutorShutdownModelText(), "", std::nullopt, reason});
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
      base::Error rel =
          HandBack(env, StartStamps(look).get(), {"task_failure", reason, model, "", std::nullopt, reason});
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
    const std::string message = "这条任务里写着 " + vocab::text::Join(ev, "、") +
                                " —— 这一档**不接受远程批准**，手机 / Desktop 上不会有卡；它同时还缺「" +
                                vocab::text::Join(labels, "、") + "」，但那张卡批了也到不了终点，所以没有挂。";
    const std::string next = "要么换一种不需要这几条命令的做法重发任务，要么在本机终端里跑一次 `" +
                             front::ProgName() + " approval` 当次确认。**不要去手机上找卡 —— 那里不会有。**";
    out.Line("  ⛔︎ " + Safe(message));
    out.Line("     下一步：" + Safe(next));
    ReportFailed(env, "DENIED: " + message + "\n下一步：" + next, kind);
    return true;
  }
  if (missing.grantable.empty()) return false;
  // A build, a test, an install or an artifact writes what it makes: the
  // write tier goes on the same card as the exec it comes with.
  for (auto& w : vocab::WriteEntailedByExec(missing.grantable, granted)) missing.grantable.push_back(std::move(w));
  SettleEnv(env);
  base::Result<bool> filed = gateway::RequestTaskPermissions(env.client, env.ctx, env.task.id, missing.grantable);
  if (!filed.ok()) {
    out.Line("  ⚠️ 想提前替你要一次授权，但没问出去（这一趟照旧开始）: " + Safe(filed.error().message()));
    return false;
  }
  if (!*filed) return false;  // 409: no card now, run with what is granted
  std::vector<std::string> labels;
  for (const auto& n : missing.grantable) labels.push_back(n.perm.Label());
  out.Line("  ⏸ 这活需要「" + vocab::text::Join(labels, "、") + "」，已经在你的手机/Desktop 上挂了一张卡 —— 批准之后它会自己接着跑。");
  out.Line("     " + Safe(vocab::NeedSummary(missing.grantable)));
  out.Line("     **没有先烧一趟额度**：这是开工前发现的，不是跑到最后一步才发现的。");
  return true;
}

}  // namespace

// Announcement and the last chance to get a Runtime installed. False when
// no Runtime can take the task (reported).
bool OpenRuntime(TurnState& t) {
  TurnEnv& env = t.env;
  Printer& out = t.out;
  RuntimeChoice& choice = t.choice;
  out.Line("\n▶ " + ClipID(t.task.id) + "  " + Safe(std::string(vocab::text::TrimSpace(t.task.GoalText()))));
  out.Line(DescribeChoice(choice));
  t.started = TurnState::Clock::now();
  if (env.loop.started == std::chrono::steady_clock::time_point()) env.loop.started = t.started;
  platform::trace::Step("turn opens");
  if (choice.unavailable && !choice.permission_incompatible && env.scheduler) {
    // An install can take long: the workspace is looked at afresh after it.
    env.loop.early_look.reset();
    SettleEnv(env);
    InstallRetry retry = RetryAfterRuntimeInstall(env.ctx, t.client, out, *env.scheduler, t.task, choice);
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
    ReportWith(env.services.memory, t.client, out, t.task.id, k);
    return false;
  }
  t.adapter = choice.adapter.get();
  t.kind = choice.kind;
  t.name = t.adapter->Name();
  return true;
}

// The turn's context, the overlap register and the work that needs only
// the folder: the look at the workspace, the boundary plan for the grants
// of the last turn here and the exec gate's folder.
void OpenTurnContext(TurnState& t) {
  TurnEnv& env = t.env;
  const int cancel_id = env.ctx.OnCancel([turn_ctx = t.turn_ctx] { turn_ctx.Cancel("executor_stopping"); });
  t.unhook.Arm([&env, cancel_id, turn_ctx = t.turn_ctx] {
    env.ctx.RemoveCallback(cancel_id);
    turn_ctx.Cancel("turn_end");
  });
  ProcessOverlap().Enter(t.task.id);
  t.leave_overlap.Arm([id = t.task.id] { (void)ProcessOverlap().Leave(id); });
  // The workspace before the run: its stamps and the round's baseline. They
  // are the longest part of the opening, so they start before the requests
  // (the first turn of a task has them from the claim on).
  t.look = std::move(env.loop.early_look);
  env.loop.early_look.reset();
  if (!t.look || t.look->dir() != env.cfg.path) t.look = StartPreRunLook(env.services.look, t.turn_ctx, env.cfg.path);
  // A kind that keeps its sessions in a home of its own per task runs with
  // that home writable inside the boundary.
  t.home_per_task = t.services.verdicts.HomePerTask(t.kind);
  t.task_home = t.home_per_task
                    ? front::RuntimeHomeDirForTask(vocab::MarrowBayConfigRoot(), t.kind, env.cfg.path, t.task.id)
                    : "";
  std::optional<vocab::ScopedPerms> plan_guess;
  if (t.task.employee_id.empty()) {
    plan_guess.emplace();
    plan_guess->TaskID = t.task.id;
    plan_guess->Workspace = env.cfg.path;
  }
  BoundaryPlanAhead::PlanFn plan_for = [&enforcement = t.services.enforcement, kind = t.kind,
                                        task_home = t.task_home](const vocab::ScopedPerms& scope) {
    return enforcement.BoundaryPlanFor(scope, kind, RunFiles{{}, {}, task_home, {}});
  };
  // The boundary plan is worked out while the permissions are read, for the
  // grants the last turn in this workspace read; it is taken only when they
  // are the ones read now.
  t.plan_ahead.emplace(std::move(plan_for), std::move(plan_guess));
  // The exec gate's folder and shims do not depend on the grants: they are
  // made while the permissions are read (a turn that ends before its gate
  // is made drops them again).
  t.gate_ahead = std::async(std::launch::async, [&enforcement = t.services.enforcement, dir = env.cfg.path] {
    return enforcement.ExecGateAhead(dir);
  });
}

// The task's permission record: the first request of the opening, sent
// from this thread while the work above goes on; the agent state and the
// watchers follow it. False when it could not be read (settled).
bool ReadPermissions(TurnState& t) {
  TurnEnv& env = t.env;
  t.perms = ReadPermissionsPatiently(t);
  // The agent state goes out beside the rest of the opening: nothing in the
  // turn waits for its answer (a failed post is only said). The "idle" of
  // the turn's end is posted after it has been answered.
  t.running = std::async(std::launch::async,
                         [&env, &client = t.client, &out = t.out, &contract = t.env.services.contract,
                          adapter = t.adapter, id = t.task.id] {
                           (void)RegisterAgent(env.ctx, client, out, contract, adapter, "running", id);
                         });
  t.idle.Arm([&t] {
    if (t.running.valid()) t.running.wait();
    platform::CancelToken detached;
    (void)RegisterAgent(detached, t.client, t.out, t.env.services.contract, t.adapter, "idle", "");
  });
  t.watcher.emplace(t.client, env.cfg, t.task, kCommandWatchEvery, t.control, t.turn_ctx);
  if (t.perms.error) {
    // The agent state of the turn goes out before the task is handed back
    // or reported.
    t.running.wait();
    PermFetchFailed(env, t.look.get(), t.perms.error);
    return false;
  }
  platform::trace::Step("permissions read");
  return true;
}

// The tiers granted (a child task narrowed to its parent's), what the task
// needs, the employee's frame, and a card or refusal for tiers missing.
// False when the turn ends on the missing tiers.
bool ReadNeeds(TurnState& t) {
  TurnEnv& env = t.env;
  Printer& out = t.out;
  const vocab::CommandPayload& task = t.task;
  gateway::DevicePerms& rec = t.perms.perms;
  t.granted = vocab::GrantedTiers(rec.effective.begin(), rec.effective.end());
  // A child task runs with no more than its parent allowed it: the record
  // the later steps read (the refusal handling among them) says so too.
  if (vocab::NarrowedPerms child = vocab::NarrowChildPerms(t.granted, task); !child.note.empty()) {
    t.granted = std::move(child.granted);
    rec.effective = std::map<std::string, bool>(t.granted.begin(), t.granted.end());
    rec.task_effective = rec.effective;
    out.Line("  🔒 " + Safe(child.note));
  }
  t.needs = vocab::RequiredCapabilities(task.text);
  t.text_asks_web = AnyWebNeed(t.needs);
  if (!task.employee_id.empty() && env.scheduler) {
    if (auto emp = env.scheduler->FindEmployee(env.ctx, t.client, task.employee_id)) {
      t.employee_preamble = EmployeePreamble(t.services.workforce, emp->template_id, emp->name);
      t.employee_role = emp->template_id;
      t.degraded_web = DegradedWebNote(t.services.workforce, emp->template_id, t.granted);
      if (!t.degraded_web.empty()) out.Line("  ⓘ " + t.degraded_web);
      AddSkillWebNeed(t.services.workforce, emp->template_id, t.needs);
    }
  }
  t.any_need_web = AnyWebNeed(t.needs);
  if (SettleMissingTiers(env, t.needs, t.granted, t.kind)) return false;
  // Whether the prompt gets the planning frame may take the number of hired
  // employees from the gateway: asked now, beside the gate, the boundary
  // plan and the tool channel, and taken when the prompt is put together.
  auto hired = [&env] { return env.scheduler ? env.scheduler->HiredCount(env.ctx, env.client) : 0; };
  t.planning_frame = std::async(std::launch::async,
                                [&env, &task, hired] { return PlanningFrameWanted(&env.loop, hired, task); });
  return true;
}

}  // namespace executor
