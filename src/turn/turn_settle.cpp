// The settling of a run: the final change set (made beside the walk after
// the run where it can), a switch to another Runtime for a failure that
// names a switch class, the refusal handling for a run in which the
// Runtime refused commands, and, once the verdict has been acted on, the
// final changes told and their artifacts uploaded, the read-only promise
// checked and the change set split for the delivery gate.
#include <sstream>

#include "base/json.h"
#include "platform/step_trace.h"
#include "executor/delivery.h"
#include "executor/handback.h"
#include "executor/memory.h"
#include "gateway/blobs.h"
#include "turn/overlap.h"
#include "turn/run_runtime.h"
#include "turn/runtime_switch.h"
#include "turn/scaffold.h"
#include "turn/turn_state.h"
#include "vocab/intent_needs.h"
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

// Whether the run changed the workspace: the walks before and after it
// (every user file, then the artifacts, build outputs included); where
// they cannot tell, the final set. None after a run that overlapped
// another in the same folder: a change there is nobody's in particular.
std::optional<bool> ObservedChange(const TurnState& t) {
  if (t.overlapped) return std::nullopt;
  std::optional<bool> seen;
  const WorkspaceScans* after = t.after_scans ? &*t.after_scans : nullptr;
  if (after && t.full_before.stamps && after->full.stamps) seen = after->full.MovedSince(t.full_before);
  if (seen != true && after && t.art_before.stamps && after->artifacts.stamps &&
      after->artifacts.MovedSince(t.art_before)) {
    seen = true;
  }
  if (!seen && t.change_set && t.change_set->unavailable.empty() && t.change_set->files) {
    seen = !t.change_set->files->empty();
  }
  return seen;
}

// What the last look found, kept in the set: the files it lacks, and a
// folder comparison that listed only part of what changed.
void KeepFinalCheck(TurnState& t) {
  vocab::ChangeSet& cs = *t.change_set;
  if (!t.final_check.reconciliation.empty()) cs.reconciliation = t.final_check.reconciliation;
  if (t.final_check.walks_cut) cs.truncated = cs.artifacts_truncated = true;
  if (cs.unavailable.empty() && !t.repo_put_back.empty()) {
    std::string& note = cs.attribution_note;
    note += (note.empty() ? "" : "；") + std::string("仓库的可执行配置被这一趟改过，已还原：") +
            vocab::text::Join(t.repo_put_back, "；");
  }
}

// The line that sums the set up, and its files one a line.
void ShowSummary(Printer& out, const vocab::ChangeSet& cs, int scaffold, std::string_view scaffold_kind) {
  const std::size_t n = cs.files ? cs.files->size() : 0;
  if (!cs.unavailable.empty()) {
    out.Line("  ⓘ " + Safe(cs.unavailable));
  } else {
    std::string line = "  ⓘ 改动 " + std::to_string(n) + " 个文件（+" + std::to_string(cs.added) + " −" +
                       std::to_string(cs.deleted) + "）";
    if (scaffold > 0) line += "，其中 " + std::to_string(scaffold) + " 条是 " + RuntimeScaffoldNote(scaffold_kind);
    out.Line(line);
  }
  if (n == 0) return;
  for (const auto& f : *cs.files) {
    // A set without line diffs has none to show.
    if (!cs.unavailable.empty()) {
      out.Line("     " + Safe(f.path));
    } else {
      out.Line("     " + Safe(f.path) + "  +" + std::to_string(f.added) + " -" + std::to_string(f.deleted));
    }
  }
  if (cs.truncated) out.Line("     …改动太多，清单只列了这 " + std::to_string(n) + " 个文件，其余的没有列出");
}

// The viewable files of the set go to the gateway as blobs, named by their
// hash in the set; every other file gets a note saying why not.
void UploadArtifacts(TurnState& t, const std::string& scaffold_kind, const LoginPathsFn& login_paths) {
  gateway::HttpBlobs blobs(t.client);
  gateway::ScaffoldRules rules;
  rules.is_scaffold = [&login_paths](std::string_view path, std::string_view kind) {
    return IsRuntimeScaffold(path, kind, &login_paths);
  };
  rules.note = [](std::string_view kind) { return RuntimeScaffoldNote(kind); };
  std::ostringstream said;
  // Like the result itself, the uploads are not stopped by the executor's stop.
  gateway::UploadArtifacts(platform::CancelToken(), &blobs, t.env.cfg.path, scaffold_kind, &*t.change_set, said, rules);
  if (!said.str().empty()) t.out.Write(said.str());
}

// The set of a run that changed the workspace, told: what the last look
// found, the summary, the files; then its artifacts uploaded.
void ShowFinalChanges(TurnState& t) {
  Printer& out = t.out;
  vocab::ChangeSet& cs = *t.change_set;
  const FinalCheck& check = t.final_check;
  if (!check.reconciliation.empty()) {
    out.Line("  ⚠️ " + Safe(check.reconciliation));
    t.sink->Push("diff", "改动清单对账没通过", check.reconciliation + "。屏幕上以最终这份为准。");
  }
  if (check.listed_from_walks > 0) {
    out.Line("  ⓘ 算不出逐行改动，但按执行前后的目录对比列出了 " + std::to_string(check.listed_from_walks) + " 个文件");
  }
  if (check.merged > 0) {
    out.Line("  ⓘ 目录对比另外发现 " + std::to_string(check.merged) +
             " 份 git 没列出来的产物（多半在 .gitignore 里），已并入清单");
  }
  const LoginPathsFn login_paths = LoginPathsOf(t);
  const std::string scaffold_kind = ScaffoldKindOf(t);
  const int scaffold = NoteRuntimeScaffold(&cs, scaffold_kind, &login_paths);
  ShowSummary(out, cs, scaffold, scaffold_kind);
  if (cs.outside_count > 0) {
    out.Line("  ⚠️ 它还写了工作区外面的 " + std::to_string(cs.outside_count) + " 个文件");
  }
  UploadArtifacts(t, scaffold_kind, login_paths);
}

// A device without the write tier was promised that a run changes nothing
// in its workspace. A run that did is reported failed at once, whatever
// its verdict: false, the turn ends. A run that overlapped another cannot
// be held to it.
bool ReadOnlyPromiseHeld(TurnState& t) {
  Printer& out = t.out;
  if (t.overlapped) {
    out.Line("  ⚠️ 这台设备是只读的，而这一趟与别的命令在同一个工作目录里重叠跑过 —— "
             "「只读承诺有没有被打破」这一次核验不了。要这条核验回来，把 --max-parallel 设成 1。");
    return true;
  }
  if (t.observed != true) return true;
  out.Line("  ✗ 只读承诺被打破：本设备没有写入授权，这次执行却改动了工作目录");
  Conclusion k;
  k.status = "failed";
  k.files_touched = true;
  k.summary = ClipAnswer(t.answer);
  k.ran_runtime = t.kind;
  k.error = "只读承诺被打破：" + t.name + " 在本设备未被授权写入的情况下改动了工作目录。" +
            "改动已经发生、Marrowbay 无法回滚，请自行检查 " + t.env.cfg.path + " 并决定是否撤销。" +
            "另外这条核验只覆盖工作目录，目录之外若也被写过，这里看不出来。" + "在查清之前不要再给这台设备派活。";
  t.sink->Flush();
  ReportWith(t.env.services.memory, t.client, out, t.task.id, k);
  return false;
}

}  // namespace

// The files the run changed. A run the executor did not stop gets its set
// even when the turn's context has ended meanwhile; a run that overlapped
// another in the same folder gets none. The activity's last look at the
// files comes before the set's events (Finish); when the set does not read
// what the look notes, the look runs beside the set, as soon as the walk
// has ended.
void MakeFinalChanges(TurnState& t) {
  t.overlapped = ProcessOverlap().Leave(t.task.id);
  t.StartWalkAfter();
  const bool make_set = t.changes && !t.overlapped;
  const TurnChanges::FinalLook walks = FinalLookOf(t);
  const bool set_beside_walk = make_set && !t.changes->FinalNeedsLastLook();
  std::future<void> looking;
  if (set_beside_walk) {
    if (t.activity) t.activity->NoteWrites();
    platform::trace::Step("writes noted");
    if (t.activity) {
      looking = std::async(std::launch::async, [&t, scanning_after = t.scanning_after] {
        NoteWalkAfter(t, scanning_after.valid() ? &scanning_after.get() : nullptr);
        platform::trace::Step("last look: walks noted");
        t.activity->LookAtFiles();
        platform::trace::Step("last look done");
      });
    }
    t.change_set = t.changes->FinalChanges(platform::CancelToken(), walks);
  }
  platform::trace::Step("final set made");
  if (t.scanning_after.valid()) t.after_scans = t.scanning_after.get();
  platform::trace::Step("walk after in hand");
  t.Flushed();
  if (looking.valid()) {
    looking.get();
  } else if (t.activity) {
    NoteWalkAfter(t, t.after_scans ? &*t.after_scans : nullptr);
    t.activity->Tick();
    platform::trace::Step("last look done");
  }
  if (make_set && !set_beside_walk) t.change_set = t.changes->FinalChanges(platform::CancelToken(), walks);
  if (t.activity) t.final_check = t.activity->Finish(t.change_set ? &*t.change_set : nullptr);
  if (t.change_set) KeepFinalCheck(t);
  platform::trace::Step("set finished");
  t.observed = ObservedChange(t);
  t.changes_known = t.observed.has_value();
  t.files_changed = t.observed == true;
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
  std::optional<std::string> turn_files;
  if (t.files_changed && t.change_set) turn_files = base::WriteJson(vocab::ToJson(*t.change_set));
  dr.interrupted_changes = TaskChangesSoFar(turn_files, t.env.loop.earlier_changes);
  t.SessionSaved();
  if (t.services.enforcement.HandleDenials(t.env.ctx, t.client, t.env.scheduler, t.env.cfg, t.out, dr) ==
      DenialOutcome::kHandled) {
    t.sink->Flush();
    return true;
  }
  return false;
}

bool SettleFinalChanges(TurnState& t) {
  Printer& out = t.out;
  if (t.overlapped) {
    out.Line("  ⓘ 这一趟与本机另一条命令在同一个工作目录里重叠跑过，「动没动文件」这件事这一趟说不清（不报，也不猜）");
  }
  if (t.observed == true && t.change_set) ShowFinalChanges(t);
  if (!t.write_granted && !ReadOnlyPromiseHeld(t)) return false;
  if (t.observed == false && t.status == "done" && !t.signal.intent.IsAnswer() && !t.in.delivered_earlier) {
    out.Line("  ⓘ 未改动任何文件——这会作为一条「待你回应」的答复回到 Feed，而不是「已完成」");
  }
  return true;
}

LoginPathsFn LoginPathsOf(const TurnState& t) {
  return [&enforcement = t.services.enforcement](std::string_view kind, std::string_view home) {
    return enforcement.LoginPaths(kind, home);
  };
}

std::string ScaffoldKindOf(const TurnState& t) {
  const std::optional<vocab::CapabilityNeed> want = vocab::FileDeliveryIntentFrom(t.task.GoalText());
  if (!want || vocab::text::TrimSpace(want->target).empty()) return t.kind;
  const LoginPathsFn login_paths = LoginPathsOf(t);
  return IsRuntimeScaffold(want->target, t.kind, &login_paths) ? std::string() : t.kind;
}

std::string DeliveredOf(const TurnState& t) {
  if (!t.observed) return "unknown";
  if (!*t.observed) return "no";
  return t.in.evidence.files_changed || t.in.evidence.artifacts_changed ? "yes" : "no";
}

void SplitDeliverables(TurnState& t) {
  const LoginPathsFn login_paths = LoginPathsOf(t);
  const std::string scaffold_kind = ScaffoldKindOf(t);
  DeliverySplit split = SplitForDelivery(t.change_set ? &*t.change_set : nullptr, DeliveredOf(t) == "yes",
                                         scaffold_kind, &login_paths);
  t.deliverables = std::move(split.deliverables);
  t.scaffold_files = std::move(split.scaffold);
  t.artifact_kinds = std::move(split.artifact_kinds);
  if (t.scaffold_files.empty()) return;
  t.out.Line("  ⓘ 这一趟工作区里有 " + std::to_string(t.scaffold_files.size()) + " 条改动是 " +
             RuntimeScaffoldNote(scaffold_kind) + "，不算这条任务的交付（仍在 task diff 里：" +
             Safe(vocab::text::Join(t.scaffold_files, "、")) + "）");
}

}  // namespace executor
