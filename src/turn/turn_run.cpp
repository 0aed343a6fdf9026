// The run of a turn: the Runtime's start made ready beside the baseline, the
// live activity while it runs, the run itself, and the walk of the
// workspace with what reads it started as soon as the Runtime has exited.
#include <algorithm>
#include <limits>

#include "platform/step_trace.h"
#include "enforce/perm_args.h"
#include "enforce/sandbox_plan.h"
#include "executor/next_step.h"
#include "turn/enforcement.h"
#include "turn/overlap.h"
#include "turn/run_runtime.h"
#include "turn/session_store.h"
#include "turn/turn_signal.h"
#include "turn/turn_state.h"
#include "vocab/child_perms.h"
#include "vocab/perm.h"
#include "vocab/scope.h"
#include "vocab/text_util.h"

namespace executor {
namespace {

// How often the change set is posted while the Runtime runs.
constexpr std::chrono::seconds kLiveChangesEvery{5};

gateway::UsageWire UsageOfRun(const TurnRunResult& r) {
  gateway::UsageCounts u;
  u.in = r.usage.Tokens.In;
  u.out = r.usage.Tokens.Out;
  u.cache_read = r.usage.Tokens.CacheRead;
  u.cache_write = r.usage.Tokens.CacheWrite;
  u.cost_usd = r.usage.CostUSD;
  return gateway::UsageWireOf(u, r.duration, r.usage_observable);
}

// The files whose modification or change time in the walk before the run
// is at or after this (2 s before the turn began, or the time from which
// the round's baseline holds stamps unsure when that is earlier: its look
// may have begun before the turn) are listed by the comparison: one may
// have changed again since without its stamp telling, and the final set
// asks git about those it finds too young.
int64_t RecentSince(const TurnState& t) {
  using Clock = TurnState::Clock;
  return std::min(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          (std::chrono::system_clock::now() -
           std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - t.started) -
           std::chrono::seconds(2))
              .time_since_epoch())
          .count(),
      t.changes ? t.changes->UnsureSince() : std::numeric_limits<int64_t>::max());
}

}  // namespace

// The Runtime's start is made ready (command line, environment, boundary)
// beside the baseline, on a worker of its own; its process starts only once
// the baseline is in hand, and not at all when the turn ends first. The
// run's output lines reach the activity once there is one: it is made
// before the start is let go.
namespace {

// The commands approved in an earlier turn of the task: the guard keeps
// their exits in this turn too, and one that still fails fails the turn.
void CarryApprovedCommands(TurnState& t) {
  const std::vector<ApprovedCommand>& approved = t.env.loop.approved_commands;
  if (approved.empty() || !t.exec_gate) return;
  std::vector<std::string> commands;
  for (const auto& a : approved) {
    t.rerun.push_back(a);
    commands.push_back(a.command);
  }
  if (base::Error e = t.exec_gate->RefreshGranted({}, commands)) {
    t.out.Line("  ⚠️ 之前批过的命令没写进 gate.json（这一趟看不到它们的退出码）： " + Safe(e.message()));
  }
}

}  // namespace

void StartRun(TurnState& t) {
  TurnEnv& env = t.env;
  SettleEnv(env);
  t.sink.emplace(env.ctx, t.client, t.out, t.task.id, std::chrono::milliseconds(800));
  ProgressSink& sink = *t.sink;
  if (env.loop.progress_seq > 0) sink.ResumeSeq(env.loop.progress_seq);
  RunRequest& req = t.req;
  req.extra = t.run_args;
  req.effective = std::map<std::string, bool>(t.granted.begin(), t.granted.end());
  if (t.gate_on) req.exec_gate = t.exec_gate->Launch();
  req.sandbox = t.boundary.first;
  req.no_boundary_why = t.boundary.second;
  req.text = t.run_prompt;
  req.resume = t.session;
  req.progress = [&sink](const std::string& k, const std::string& a, const std::string& d) { sink.Push(k, a, d); };
  if (t.channel) req.extra_env = t.channel->Env();
  req.on_line = [&observer = t.observer](std::string_view line) {
    if (TurnActivity* a = observer.load(std::memory_order_acquire)) a->ObserveLine(line);
  };
  req.hold = runtimes::StartGate::Shut();
  t.run_ctx = t.turn_ctx.Child();
  // An approval while the Runtime runs may ask for a restart inside a wider
  // boundary: the broker reads the plan in force and stops this run.
  t.restart->StorePlan(req.sandbox);
  t.restart->SetRun(t.run_ctx);
  if (t.exec_gate) t.exec_gate->OnGranted(BoundaryRestartDecider(t.restart));
  CarryApprovedCommands(t);
  t.first_run.emplace(
      [&t, r = req] { return RunRuntime(RunDepsOf(t.services), t.run_ctx, t.env.cfg, *t.adapter, t.kind, t.choice.program, r, t.out); },
      req.hold);

  for (const auto& note : t.perm_args.notes) {
    if (vocab::text::TrimSpace(note).rfind("⚠️", 0) == 0) {
      sink.Push("permission_note", "这一趟的权限边界有话要说", note);
    }
  }
  for (const auto& note : t.pre_run_notes) sink.Push(note.kind, note.action, note.text);
  if (!t.continuity.empty()) sink.Push("session_continuity", "上一段对话", t.continuity);
  if (t.channel) {
    for (const auto& [k, note] : t.channel->Notes()) sink.Push(k, "这一趟的工具通道有话要说", note);
  }
  if (!t.degraded_web.empty()) sink.PushNote("web", "降级执行：这一趟没有联网", t.degraded_web);
}

// The round's baseline, before the Runtime can touch anything; given back
// on every way out of the turn. The workspace's stamps before the run, from
// one walk: the full scan (the enforcement check, whether files changed)
// and the artifact scan (build outputs and packages stay in view). A walk
// over its budget is skipped and said so. Then the live activity of the
// run, closed (its list flushed) before the baseline and the journals go.
void TakeBaselineAndActivity(TurnState& t) {
  t.changes = t.look->TakeChanges();
  t.close_changes.Arm([&changes = t.changes] {
    if (changes) changes->Close();
  });
  platform::trace::Step("baseline in hand");
  if (std::optional<WorkspaceScans> before = t.look->TakeScans()) {
    t.full_before = std::move(before->full);
    t.art_before = std::move(before->artifacts);
    if (!before->note.empty()) t.out.Line("  · " + Safe(before->note));
  }
  TurnActivityInput ai;
  ai.task_id = t.task.id;
  ai.attempts = t.task.attempts;
  ai.dir = t.env.cfg.path;
  ai.kind = t.kind;
  ai.streams = t.adapter->SupportsStream();
  ai.changes = t.changes.get();
  ai.gate = t.exec_gate.get();
  ai.channel = t.channel.get();
  ai.artifacts_before = t.art_before.stamps;
  ai.overlapped = [id = t.task.id] { return ProcessOverlap().Peek(id); };
  ai.note = [&sink = *t.sink](std::string_view k, std::string_view text, std::string_view detail) {
    sink.PushNote(std::string(k), std::string(text), std::string(detail));
  };
  // The list posts under the executor's context, as the progress list
  // does: the turn's ends when the task's record stops being this
  // executor's claim, and the record changes with the turn's own result or
  // hand-back too, before the list's last batch has gone out.
  t.activity = t.services.changes.Activity(t.env.ctx, t.client, ai);
  t.close_activity.Arm([&activity = t.activity] {
    if (activity) activity->Close();
  });
  t.observer.store(t.activity.get(), std::memory_order_release);
  if (t.changes || t.activity) {
    t.live.emplace(t.changes.get(), t.activity.get(), t.client, t.out, t.task.id, kLiveChangesEvery);
  }
}

namespace {

// Runs of one turn after its first: a rerun without a session the Runtime
// does not have, and the restarts inside a wider boundary.
constexpr int kMaxReruns = 5;

TurnRunResult RunAgain(TurnState& t) {
  t.req.hold = {};
  return RunRuntime(RunDepsOf(t.services), t.run_ctx, t.env.cfg, *t.adapter, t.kind, t.choice.program, t.req, t.out);
}

// The Runtime does not know the session it was told to resume: our record
// was wrong, not the Runtime. The record is forgotten and the run made once
// more without it, with no switch and no new attempt.
void RerunWithoutSession(TurnState& t) {
  t.out.Line("  ↻ 这一家说它那儿没有我们给的那个会话 —— 是我们给错了，不是它坏了：丢掉这条会话记录，不带 --resume 原地重跑一次");
  t.sink->PushNote("recovery", "会话对不上，原地重跑",
                   "我们给了 " + t.name + " 一个它那边不存在的会话标识，它拒绝了。" +
                       "这不是这一家的故障，也不换家 —— 丢掉那条会话记录，这一趟重新开始。");
  t.store->ForgetTaskSession(t.name, t.task.employee_id, t.task.id);
  t.req.resume.clear();
}

// The task's grants as the gateway holds them now (a child task's narrowed
// to its parent's ceiling again); when they cannot be read, the turn's with
// the approved tier added. The scope of the run follows them.
void RefreshGrants(TurnState& t, const std::string& tier) {
  gateway::PermsResult now = gateway::PermissionsFor(t.client, t.turn_ctx, t.task.id);
  if (!now.error && !now.perms.effective.empty()) {
    t.perms = std::move(now);
    t.granted = vocab::GrantedTiers(t.perms.perms.effective.begin(), t.perms.perms.effective.end());
  } else {
    t.granted[tier] = true;
  }
  if (vocab::NarrowedPerms child = vocab::NarrowChildPerms(t.granted, t.task); !child.note.empty()) {
    t.granted = std::move(child.granted);
  }
  t.scope.Device = t.granted;
  t.scope.Task.clear();
  for (const auto& only : t.perms.perms.task_only) {
    t.scope.Device.erase(only);
    if (vocab::IsGranted(t.granted, only)) t.scope.Task[only] = true;
  }
  t.write_granted = vocab::IsGranted(t.granted, vocab::tier::kWrite);
}

// The Runtime's own permission arguments made again for the refreshed
// grants; they take the old ones' place at the head of the run's
// arguments. The notes the new arguments bring are told as before the
// first run. False, with the reason kept, when the refreshed scope
// contradicts itself: the Runtime is not started again with arguments
// that do not hold the grants.
bool RebuildPermArgs(TurnState& t) {
  base::Result<vocab::PermArgs> pa = t.services.enforcement.PermArgs(*t.adapter, t.scope);
  std::vector<std::string>& extra = t.req.extra;
  const std::size_t old_count = t.perm_args.args.size();
  if (!pa.ok() || old_count > extra.size()) {
    const std::string why = pa.ok() ? std::string("原来的权限参数不在命令行开头") : pa.error().message();
    t.out.Line("  ⚠️ 新授权下的权限参数组装失败，不重起： " + Safe(why));
    t.restart_missed = "新授权下的权限参数组装失败：" + why;
    return false;
  }
  extra.erase(extra.begin(), extra.begin() + static_cast<std::ptrdiff_t>(old_count));
  extra.insert(extra.begin(), pa->args.begin(), pa->args.end());
  t.channel_args_at = t.channel_args_at - old_count + pa->args.size();
  for (const auto& note : pa->notes) {
    const auto& before = t.perm_args.notes;
    if (std::find(before.begin(), before.end(), note) != before.end()) continue;
    t.out.Line("  " + Safe(note));
    if (vocab::text::TrimSpace(note).rfind("⚠️", 0) == 0) {
      t.sink->Push("permission_note", "这一趟的权限边界有话要说", note);
    }
  }
  t.perm_args = std::move(*pa);
  return true;
}

// The built-in tool server the restarted Runtime starts holds the refreshed
// grants: its registration is made again and takes the old one's place
// among the run's arguments.
void RegrantToolChannel(TurnState& t) {
  if (!t.channel) return;
  if (base::Error e = t.channel->Regrant(t.scope)) {
    t.out.Line("  ⚠️ 内建工具的授权没跟着换（重起后它还按原来的档位判，会再问一次）： " + Safe(e.message()));
    return;
  }
  std::vector<std::string>& extra = t.req.extra;
  if (t.channel_args_at + t.channel_args_count > extra.size()) return;
  const auto at = extra.begin() + static_cast<std::ptrdiff_t>(t.channel_args_at);
  extra.erase(at, at + static_cast<std::ptrdiff_t>(t.channel_args_count));
  const std::vector<std::string> args = t.channel->Args();
  extra.insert(extra.begin() + static_cast<std::ptrdiff_t>(t.channel_args_at), args.begin(), args.end());
  t.channel_args_count = args.size();
  t.req.extra_env = t.channel->Env();
}

// The plan for the refreshed grants, with the run's files as the current
// plan lets them through; none, with the reason, when it cannot stand in
// for the current one.
std::pair<BoundaryPlan, std::string> WiderPlan(TurnState& t, const BoundaryPlan& current) {
  RunFiles files = t.channel ? t.channel->Files() : RunFiles{};
  files.tool_journal = current->ToolJournal;
  files.run_home = t.task_home;
  auto [plan, why] = t.services.enforcement.BoundaryPlanFor(t.scope, t.kind, files);
  if (!plan) return {nullptr, "新边界建不起来：" + why};
  // Deletions the boundary stopped before must stay stopped.
  const bool deny_args_cover = !t.perm_args.noDenyArgs;
  RunEnforcement& e = t.services.enforcement;
  if (e.DeletionBoundary(current, deny_args_cover, enforce::DangerNeedsIn(t.needs)).reasons.empty()) {
    std::vector<std::string> lost = e.DeletionBoundary(plan, deny_args_cover, enforce::DangerNeedsIn(t.needs)).reasons;
    if (!lost.empty()) {
      t.out.Line("  ⚠️ 新边界罩不住原来罩得住的删除证据，不重起：" + Safe(vocab::text::Join(lost, "；")));
      return {nullptr, "新边界罩不住原来罩得住的删除证据"};
    }
  }
  return {std::move(plan), ""};
}

// The commands approved in this turn, kept for the task's later turns.
void KeepApproved(LoopContext& loop, const std::vector<std::string>& commands, const std::string& tier) {
  for (const auto& c : commands) {
    auto& kept = loop.approved_commands;
    if (std::none_of(kept.begin(), kept.end(), [&](const ApprovedCommand& a) { return a.command == c; })) {
      kept.push_back({c, tier});
    }
  }
}

// The run stopped for `tier` starts again inside the boundary of the new
// grants, resuming its session where the Runtime can. False when it does
// not: the stopped run's result stands.
bool RestartInsideWiderBoundary(TurnState& t, const std::string& tier) {
  RefreshGrants(t, tier);
  const BoundaryPlan current = t.restart->LoadPlan();
  auto [plan, why] = WiderPlan(t, current);
  if (!plan) {
    t.restart_missed = why;
    return false;
  }
  if (!RebuildPermArgs(t)) return false;
  RegrantToolChannel(t);
  // The registration made again may have folders of its own.
  if (RunFiles files = t.channel ? t.channel->Files() : RunFiles{}; !files.mcp_dirs.empty()) {
    files.tool_journal = plan->ToolJournal;
    files.run_home = t.task_home;
    if (BoundaryPlan with = t.services.enforcement.BoundaryPlanWithFiles(plan, t.task.id, files)) plan = with;
  }
  t.restart->StorePlan(plan);
  t.req.sandbox = plan;
  t.req.effective = std::map<std::string, bool>(t.granted.begin(), t.granted.end());
  const std::vector<std::string> commands = t.restart->TakeCommands();
  for (const auto& c : commands) t.rerun.push_back({c, tier});
  KeepApproved(t.env.loop, commands, tier);
  if (t.exec_gate) {
    if (base::Error e = t.exec_gate->RefreshGranted(t.req.effective, commands)) {
      t.out.Line("  ⚠️ 授权快照没写回 gate.json（重起后垫片会再问一次）： " + Safe(e.message()));
    }
  }
  if (t.adapter->SupportsResume() && !t.run.session_id.empty()) t.req.resume = t.run.session_id;
  const bool resumable = t.adapter->SupportsResume() && !t.req.resume.empty();
  const std::string notice = BoundaryRestartNotice(vocab::PermKey(tier).Label(), t.kind, t.reruns + 1, resumable);
  t.out.Line("  ↻ " + notice);
  t.sink->Push("boundary_restart", "边界重起", notice);
  t.restart->CancelRun();
  t.run_ctx = t.turn_ctx.Child();
  t.restart->SetRun(t.run_ctx);
  return true;
}

// A restart an approval asked for did not happen: the command that waited
// for the tier never ran inside a boundary that lets it, so a run that
// still says it is done has not shown that it is.
void FailMissedRestart(TurnState& t, const std::string& tier) {
  if (t.restart_missed.empty() || t.run.status != "done") return;
  const std::string why = "批到了「" + vocab::PermKey(tier).Label() + "」，但这一档要换新边界重起 Runtime 才生效，这一趟没有重起（" +
                          t.restart_missed + "）—— 等这一档的那条命令没有在新边界里跑过，这一趟不算完成";
  t.run.status = "failed";
  t.run.error = why;
  t.out.Line("  ✗ " + Safe(why));
  t.sink->Push("boundary_restart", "边界没能重起，「已完成」改成了失败", why);
}

// A command whose approval restarted the Runtime ran again inside the new
// boundary and failed all the same: the approval did not get it through,
// so a run that says it is done is not. The guard kept the exit of each
// run of such a command; the last one counts. A command the Runtime did not
// run again leaves the judgement to the run's other evidence.
void FailRerunThatStillFailed(TurnState& t) {
  if (t.rerun.empty() || !t.exec_gate || t.run.status != "done") return;
  const GateTally tally = t.exec_gate->Tally();
  for (const auto& r : t.rerun) {
    const GateEntry* last = nullptr;
    for (const auto& e : tally.entries) {
      if (e.rerun && e.command == r.command) last = &e;
    }
    if (last == nullptr || last->exit_code == 0) continue;
    const std::string why = "批到「" + vocab::PermKey(r.tier).Label() + "」之后在新边界里重跑了 `" + r.command +
                            "`，它还是没过（退出码 " + std::to_string(last->exit_code) +
                            "）—— 批下来的这一档没能让它跑通，这一趟不算完成";
    t.run.status = "failed";
    t.run.error = why;
    t.out.Line("  ✗ " + Safe(why));
    t.sink->Push("boundary_restart", "重起后那条命令还是没过，「已完成」改成了失败", why);
    return;
  }
}

// The runs after the first: one rerun without a session the Runtime does
// not know, and a restart for each approval that widens the boundary, at
// most five in all.
void RunUntilSettled(TurnState& t) {
  bool resume_rerun_done = false;
  for (;;) {
    if (!resume_rerun_done && !vocab::text::TrimSpace(t.req.resume).empty() &&
        IsResumeSessionMissing(t.run.evidence)) {
      RerunWithoutSession(t);
      resume_rerun_done = true;
      ++t.reruns;
      t.run = RunAgain(t);
      continue;
    }
    const std::string tier = t.restart->Take();
    if (tier.empty() || t.turn_ctx.Cancelled()) break;
    if (t.reruns >= kMaxReruns) {
      t.restart_missed = "这一趟已经重跑了 " + std::to_string(kMaxReruns) + " 次";
      FailMissedRestart(t, tier);
      break;
    }
    if (!RestartInsideWiderBoundary(t, tier)) {
      FailMissedRestart(t, tier);
      break;
    }
    ++t.reruns;
    t.run = RunAgain(t);
  }
  // No run context outlives the run phase.
  t.restart->CancelRun();
  FailRerunThatStillFailed(t);
}

}  // namespace

// The run: the start let go, then the runs after it in the same turn, and
// the repository's executable configuration put back.
void RunToEnd(TurnState& t) {
  Printer& out = t.out;
  // What git runs from the repository (config, hooks), as it was.
  t.repo_config = t.services.changes.KeepRepoConfig(t.env.cfg.path);
  platform::trace::Step("runtime starting");
  t.run = t.first_run->Release();
  const auto first_started = std::chrono::steady_clock::now() - t.run.duration;
  RunUntilSettled(t);
  // The run's usage counts the time from the first run's start.
  t.run.duration = std::chrono::steady_clock::now() - first_started;
  platform::trace::Step("runtime ended");
  t.repo_put_back = t.repo_config ? t.repo_config->PutBack() : std::vector<std::string>();
  for (const auto& l : t.repo_put_back) out.Line("  🧱 仓库的可执行配置：" + Safe(l));
  if (!t.repo_put_back.empty()) {
    t.sink->Push("permission", "这一趟改了仓库的可执行配置，已还原", vocab::text::Join(t.repo_put_back, "；"));
  }
}

// The workspace after the run, from one walk under both rule sets: the
// activity's last look, the change set's artifact evidence, the refusal
// handling and the enforcement check all read it. The enforcement check
// reads only the two walks: it starts as soon as the walk has ended, beside
// the rest of the evidence. The walk itself is handed out before the two
// walks are compared: a reader that needs only the walk after (the final
// set's untracked files) goes on beside the comparison.
void TurnState::StartWalkAfter() {
  if (scanning_after.valid()) return;
  auto compared = std::make_shared<std::promise<ComparedWalks>>();
  comparing = compared->get_future().share();
  auto walked = std::make_shared<std::promise<WorkspaceScans>>();
  scanning_after = walked->get_future().share();
  walking_after = std::async(std::launch::async, [&look = env.services.look, dir = env.cfg.path, walked, compared,
                                                  &full_before = full_before, &art_before = art_before,
                                                  recent_since = recent_since] {
    platform::trace::Step("walk after starts");
    WorkspaceScans scans;
    try {
      scans = look.Scan(dir, PreRunLook::kScanBudget);
    } catch (...) {
      walked->set_exception(std::current_exception());
      compared->set_exception(std::current_exception());
      return;
    }
    platform::trace::Step("walk after ended");
    // Its tables are shared, not copied.
    walked->set_value(scans);
    ComparedWalks c;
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
    platform::trace::Step("walks compared");
  });
  checking = std::async(std::launch::async, [&full_before = full_before, sa = scanning_after, cf = comparing,
                                             &granted = granted, &env = env, &task = task] {
    const WorkspaceScan& now = sa.get().full;
    const vocab::Scope scope = vocab::NewScope(env.cfg.path, task.id);
    EnforcementVerdict v = [&] {
      if (const auto& c = cf.get().full) return CheckEnforcement(*c, granted, scope, now.link_free);
      return CheckEnforcement(full_before.stamps ? &*full_before.stamps : nullptr, now.stamps ? &*now.stamps : nullptr,
                              granted, scope, now.link_free);
    }();
    platform::trace::Step("enforcement verdict made");
    return v;
  });
  looking_for_daemons = std::async(std::launch::async, [dir = env.cfg.path, granted = granted] {
    runtimes::ForeignDaemons d = runtimes::DetectForeignDaemons(dir, granted);
    platform::trace::Step("build daemons looked for");
    return d;
  });
}

void TurnState::SessionSaved() {
  if (session_saving.valid()) session_saving.get();
}

void TurnState::Flushed() {
  if (flushing.valid()) flushing.get();
}

// Right after the run: the walk after it (at once for a run that no
// interruption ends, before the live ticks are stopped: the walk reads only
// the folder; the baseline stays the ticks' until they have stopped), the
// answer and its markers, the task's own session written beside the rest of
// the turn, and the run's last progress posted on a worker.
void ReadRunEnd(TurnState& t) {
  t.recent_since = RecentSince(t);
  if (!t.control.Take() && !(t.env.ctx.Cancelled() && t.run.status != "done") &&
      t.run.error.rfind("runtime_stalled: ", 0) != 0) {
    t.StartWalkAfter();
  }
  t.live.reset();
  t.signal = TakeTurnIntent(t.run.text);
  if (t.signal.intent.Explicit()) t.out.Line("  ⓘ 这一轮 Runtime 自己标了回合信号：" + t.signal.intent.str());
  t.plan = TakePlan(t.signal.text);
  t.answer = t.plan.text;
  if (t.plan.plan) {
    t.out.Line("  ▤ 当前计划：" + std::to_string(t.plan.plan->steps.size()) + " 步，还剩 " +
               std::to_string(PlanUnfinishedCount(t.plan.plan)) + " 步没做完");
  }
  t.usage = UsageOfRun(t.run);
  // The task's own session is on disk before the task can be handed on (an
  // interruption, a switch, a refusal or a dropped tool channel that hands
  // it over), before another round of the task starts, and once the result
  // is out, before the turn ends: the write (a synced file) holds up no
  // post to the gateway. A run that did not end well keeps its session too:
  // the task's next attempt continues it.
  if (std::string session = !t.run.session_id.empty() ? t.run.session_id : t.req.resume; !session.empty()) {
    t.session_saving = std::async(std::launch::async, [&t, session = std::move(session)] {
      if (base::Error e = t.store->SaveTaskSession(t.name, t.task.employee_id, t.task.id, session, t.task_home)) {
        t.out.Line("  ⚠️ 这条任务自己的会话标识没存下，下次追加指令时会从新会话开始: " + Safe(e.message()));
      }
      platform::trace::Step("task session saved");
    });
  }
  // The run's last progress goes out on a worker while the turn reads the
  // Runtime's writes and starts its final set. The gateway still gets it
  // before anything else of the turn: the activity list posts nothing until
  // it is out, and the turn waits for it before it prints, pushes progress
  // or asks the gateway anything itself.
  if (t.activity) t.activity->HoldPosts();
  t.flushing = std::async(std::launch::async, [&sink = *t.sink, &activity = t.activity] {
    sink.Flush();
    platform::trace::Step("progress flushed");
    if (activity) activity->ReleasePosts();
  });
}

}  // namespace executor
