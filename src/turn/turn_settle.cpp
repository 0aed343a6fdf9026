// The settling of a run: the final change set (made beside the walk after
// the run where it can), a switch to another Runtime for a failure that
// names a switch class, and the refusal handling for a run in which the
// Runtime refused commands.
#include "base/json.h"
#include "base/step_trace.h"
#include "executor/memory.h"
#include "turn/runtime_switch.h"
#include "turn/turn_state.h"
#include "vocab/text_util.h"

namespace executor {
namespace {

// What the final set may read of the walks: the artifact stamps before the
// run, and those after it once the walk has ended.
TurnChanges::FinalLook FinalLookOf(const TurnState& t) {
  TurnChanges::FinalLook walks;
  if (t.scanning_after.valid()) {
    walks.before = t.art_before.stamps;
    walks.after = [scanning_after = t.scanning_after] { return scanning_after.get().artifacts.stamps; };
    walks.after_left_out = [scanning_after = t.scanning_after] { return scanning_after.get().left_out; };
    walks.compared = [comparing = t.comparing] { return comparing.get().artifacts; };
  }
  return walks;
}

// The activity's last look at the files, given the walk after the run.
void NoteWalkAfter(TurnState& t, const WorkspaceScans* scans) {
  if (scans && scans->artifacts.stamps) {
    t.activity->NoteArtifactsAfter(scans->artifacts.stamps, t.comparing.valid() ? t.comparing.get().artifacts : nullptr);
  }
}

// The set checked against what the activity saw, and shown.
void ShowFinalChanges(TurnState& t) {
  Printer& out = t.out;
  vocab::ChangeSet& cs = *t.change_set;
  if (t.activity) {
    if (std::string note = t.activity->Finish(&cs); !note.empty()) out.Line("  ⓘ " + Safe(note));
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

}  // namespace

// The files the run changed. A run the executor did not stop gets its set
// even when the turn's context has ended meanwhile. The activity's last
// look at the files comes before the set's events (Finish); when the set
// does not read what the look notes, the look runs beside the set, as soon
// as the walk has ended.
void MakeFinalChanges(TurnState& t) {
  t.StartWalkAfter();
  const TurnChanges::FinalLook walks = FinalLookOf(t);
  const bool set_beside_walk = t.changes && !t.changes->FinalNeedsLastLook();
  std::future<void> looking;
  if (set_beside_walk) {
    if (t.activity) t.activity->NoteWrites();
    base::trace::Step("writes noted");
    if (t.activity) {
      looking = std::async(std::launch::async, [&t, scanning_after = t.scanning_after] {
        NoteWalkAfter(t, scanning_after.valid() ? &scanning_after.get() : nullptr);
        base::trace::Step("last look: walks noted");
        t.activity->LookAtFiles();
        base::trace::Step("last look done");
      });
    }
    t.change_set = t.changes->FinalChanges(platform::CancelToken(), walks);
  }
  base::trace::Step("final set made");
  if (t.scanning_after.valid()) t.after_scans = t.scanning_after.get();
  base::trace::Step("walk after in hand");
  t.Flushed();
  if (looking.valid()) {
    looking.get();
  } else if (t.activity) {
    NoteWalkAfter(t, t.after_scans ? &*t.after_scans : nullptr);
    t.activity->Tick();
    base::trace::Step("last look done");
  }
  if (t.changes) {
    if (!set_beside_walk) t.change_set = t.changes->FinalChanges(platform::CancelToken(), walks);
    ShowFinalChanges(t);
  }
  if (t.activity && !t.changes) (void)t.activity->Finish(nullptr);
  if (t.change_set && t.change_set->unavailable.empty() && !t.repo_put_back.empty()) {
    std::string& note = t.change_set->attribution_note;
    note += (note.empty() ? "" : "；") + std::string("仓库的可执行配置被这一趟改过，已还原：") +
            vocab::text::Join(t.repo_put_back, "；");
  }
  base::trace::Step("set finished");
  t.changes_known = t.change_set && t.change_set->unavailable.empty() && t.change_set->files.has_value();
  t.files_changed = t.changes_known && !t.change_set->files->empty();
}

// A failure that names a switch class: the same Runtime recovers in the
// next turn, or the task goes to another Runtime. A run the executor
// stopped has no evidence and so no class. True when the task was handed
// over.
bool SwitchedRuntime(TurnState& t) {
  TurnEnv& env = t.env;
  Printer& out = t.out;
  RuntimeVerdicts& verdicts = t.services.verdicts;
  const std::string& kind = t.kind;
  const std::string switch_cls = t.run.status == "failed" ? verdicts.SwitchClass(t.run.evidence) : std::string();
  const int streak = env.loop.NoteSwitchSignal(switch_cls);
  if (switch_cls.empty()) return false;
  const bool progressed = env.loop.state.turns > 0 || t.files_changed || (t.activity && t.activity->Actions() > 0);
  const SwitchChoice sc = verdicts.DecideSwitch(switch_cls, streak, progressed, env.loop);
  const std::string detail = SwitchEvidenceDetail(t.run.error);
  if (!detail.empty()) {
    const std::string headline = switch_cls == "runtime_spawn_failed"
                                     ? std::string("起不了进程（执行环境问题，不是权限不兼容）")
                                     : "底层原因（" + switch_cls + "）";
    out.Line("  ✗ " + kind + " " + headline + "：" + Safe(detail));
  }
  if (sc.stay) {
    out.Line("  ⟲ " + kind + " 这一趟" + Safe(sc.explanation));
    t.sink->Push("recovery", "撞上换家信号，但先由同一家恢复", kind + " 这一趟" + sc.explanation);
    if (sc.backoff.count() > 0 &&
        t.client.clock().Wait(env.ctx, sc.backoff, std::nullopt) != gateway::Clock::Woke::kElapsed) {
      out.Line("  ⏹ 退避期间执行体被取消，不再等");
    }
    return false;
  }
  out.Line("  ⏻ " + kind + " " + switch_cls + "，已交还队列换 Runtime（同一 Task ID 继续）");
  out.Line("     " + Safe(sc.explanation));
  const std::string reason = SwitchReleaseReason(switch_cls, detail);
  t.sink->Flush();
  t.SessionSaved();
  base::Error e = HandBack(env, t.art_before.stamps.get(),
                           {"runtime_switch", reason, SwitchModelReason(kind, switch_cls, detail), kind, t.usage, reason});
  if (!e) {
    out.Line("     已放回队列 —— 这家进入本轮 exclusion，Resolver 继续挑下一家");
    SaveRuntimeSwitchDecision(env.services.memory, env.cfg, out, t.task.id, kind, reason);
    return true;
  }
  out.Line("  ⚠️ 交还队列没成功，只好按失败收场: " + Safe(e.message()));
  return false;
}

// A run in which the Runtime refused commands goes to the refusal handling
// first: a permission card, a denial report, a hand-over to another Runtime
// or a failure settles the task there (true); a finished run whose
// refusals cost nothing is reported as usual.
bool HandedToDenials(TurnState& t) {
  if (t.run.denials.empty()) return false;
  DenialRun dr;
  dr.memory = &t.env.services.memory;
  dr.kind = t.kind;
  dr.task = t.task;
  dr.perms = t.perms.perms;
  dr.sink = &*t.sink;
  dr.state = t.run.status;
  dr.changed = t.files_changed;
  // Whether the workspace moved at all since the run began: the full scan,
  // else the artifact scan.
  if (t.after_scans) {
    dr.changed = false;
    if (t.full_before.stamps) {
      const WorkspaceScan& now = t.after_scans->full;
      dr.changed = now.stamps && now.MovedSince(t.full_before);
    }
    if (!dr.changed && t.art_before.stamps) {
      const WorkspaceScan& now = t.after_scans->artifacts;
      dr.changed = now.stamps && now.MovedSince(t.art_before);
    }
  }
  dr.denials = t.run.denials;
  if (t.files_changed) {
    dr.interrupted_changes = base::WriteJson(vocab::ToJson(*t.change_set));
  }
  t.SessionSaved();
  if (t.services.enforcement.HandleDenials(t.env.ctx, t.client, t.env.scheduler, t.env.cfg, t.out, dr) ==
      DenialOutcome::kHandled) {
    t.sink->Flush();
    return true;
  }
  return false;
}

}  // namespace executor
