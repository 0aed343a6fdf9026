// The run of a turn: the Runtime's start made ready beside the baseline, the
// live activity while it runs, the run itself, and the walk of the
// workspace with what reads it started as soon as the Runtime has exited.
#include <algorithm>
#include <limits>

#include "base/step_trace.h"
#include "turn/enforcement.h"
#include "turn/overlap.h"
#include "turn/run_runtime.h"
#include "turn/session_store.h"
#include "turn/turn_signal.h"
#include "turn/turn_state.h"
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
  t.first_run.emplace(
      [&t, r = req] { return RunRuntime(t.services, t.run_ctx, t.env.cfg, *t.adapter, t.kind, t.choice.program, r, t.out); },
      req.hold);

  for (const auto& note : t.perm_args.notes) {
    if (vocab::text::TrimSpace(note).rfind("⚠️", 0) == 0) {
      sink.Push("permission_note", "这一趟的权限边界有话要说", note);
    }
  }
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
  base::trace::Step("baseline in hand");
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
  t.activity = t.services.changes.Activity(t.turn_ctx, t.client, ai);
  t.close_activity.Arm([&activity = t.activity] {
    if (activity) activity->Close();
  });
  t.observer.store(t.activity.get(), std::memory_order_release);
  if (t.changes || t.activity) {
    t.live.emplace(t.changes.get(), t.activity.get(), t.client, t.out, t.task.id, kLiveChangesEvery);
  }
}

// The run: the start let go, a session the Runtime no longer has forgotten
// and the run made once more without it, the repository's executable
// configuration put back.
void RunToEnd(TurnState& t) {
  Printer& out = t.out;
  // What git runs from the repository (config, hooks), as it was.
  t.repo_config = t.services.changes.KeepRepoConfig(t.env.cfg.path);
  base::trace::Step("runtime starting");
  t.run = t.first_run->Release();
  if (t.run.status == "failed" && !t.req.resume.empty() && IsResumeSessionMissing(t.run.error) &&
      !t.turn_ctx.Cancelled()) {
    out.Line("  ↻ " + t.name + " 说会话 " + Safe(t.req.resume) + " 已经不在了 —— 忘掉它，这一趟换新会话重跑一次");
    (void)t.store->RemoveSession(t.name, t.task.employee_id);
    t.store->ForgetTaskSession(t.name, t.task.employee_id, t.task.id);
    t.req.resume.clear();
    t.req.hold = {};
    t.run = RunRuntime(t.services, t.turn_ctx.Child(), t.env.cfg, *t.adapter, t.kind, t.choice.program, t.req, out);
  }
  base::trace::Step("runtime ended");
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
    base::trace::Step("walk after starts");
    WorkspaceScans scans;
    try {
      scans = look.Scan(dir, PreRunLook::kScanBudget);
    } catch (...) {
      walked->set_exception(std::current_exception());
      compared->set_exception(std::current_exception());
      return;
    }
    base::trace::Step("walk after ended");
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
    base::trace::Step("walks compared");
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
    base::trace::Step("enforcement verdict made");
    return v;
  });
  looking_for_daemons = std::async(std::launch::async, [dir = env.cfg.path, granted = granted] {
    runtimes::ForeignDaemons d = runtimes::DetectForeignDaemons(dir, granted);
    base::trace::Step("build daemons looked for");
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
  t.plan = TakePlan(t.signal.text);
  t.answer = t.plan.text;
  t.usage = UsageOfRun(t.run);
  // The task's own session is on disk before the task can be handed on (an
  // interruption, a switch, a refusal or a dropped tool channel that hands
  // it over), before another round of the task starts, and once the result
  // is out, before the turn ends: the write (a synced file) holds up no
  // post to the gateway.
  if (t.run.status == "done" && !t.run.session_id.empty()) {
    t.session_saving = std::async(std::launch::async, [&t, session = t.run.session_id] {
      (void)t.store->SaveTaskSession(t.name, t.task.employee_id, t.task.id, session, t.task_home);
      base::trace::Step("task session saved");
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
    base::trace::Step("progress flushed");
    if (activity) activity->ReleasePosts();
  });
}

}  // namespace executor
