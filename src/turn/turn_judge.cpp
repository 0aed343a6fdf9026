// The judgement of a run and its report: the evidence (the activity, the
// enforcement check, the files), the outcome verdict and its acts, the web
// evidence, the delivery gate, the next step of the task's loop, and the
// result posted (or kept when it could not be).
#include <filesystem>

#include "base/duration.h"
#include "platform/step_trace.h"
#include "executor/delivery.h"
#include "turn/execute.h"
#include "executor/memory.h"
#include "executor/next_step.h"
#include "turn/outcome_acts.h"
#include "turn/round_brief.h"
#include "turn/scaffold.h"
#include "turn/turn_state.h"
#include "turn/walk_evidence.h"
#include "turn/web_evidence.h"
#include "vocab/intent_needs.h"
#include "vocab/text_util.h"

namespace executor {
namespace {

std::string TrimmedText(std::string_view s) { return std::string(vocab::text::TrimSpace(s)); }

// What the run's activity proves (its tool calls, process starts and
// verifications, the refusals of the gate and the tool server, the
// background services it leaves running), and the enforcement check: the
// workspace after the run against the tiers granted, and the long-running
// build processes the check cannot cover.
void GatherActivityAndEnforcement(TurnState& t) {
  Printer& out = t.out;
  OutcomeInput& in = t.in;
  in.answer = t.answer;
  in.error_channel = TrimmedText(t.run.stderr_text + "\n" + t.run.error);
  in.runtime_answered = t.run.answered;
  if (t.run.answered) in.system_refusals = SystemRefusalsIn(t.run.stderr_text);
  if (!in.system_refusals.empty()) {
    const std::string line = SystemRefusalsLine(in.system_refusals);
    out.Line("  🧱 " + Safe(line));
    t.sink->Push("permission", "系统拒绝了 Runtime 的操作", line);
  }
  in.turn_intent = t.signal.intent;
  in.runtime_denials = t.run.denials;
  in.write_granted = t.write_granted;
  if (t.exec_gate) {
    in.gate_denials = t.exec_gate->Refusals();
    in.gate_denial_count = static_cast<int>(in.gate_denials.size());
  }
  if (t.activity) t.ae = t.activity->Evidence(t.task.GoalText());
  platform::trace::Step("activity evidence read");
  for (const auto& svc : t.ae.kept_services) {
    out.Line("  🟢 后台服务保留：" + Safe(svc.name) + "（pid " + std::to_string(svc.pid) + "，日志 " + Safe(svc.log) +
             "）");
  }
  if (t.after_scans) {
    t.enforcement = t.checking.get();
    t.full_after = std::move(t.after_scans->full);
    const runtimes::ForeignDaemons daemons = t.looking_for_daemons.get();
    t.enforcement->daemons_checked = daemons.available;
    if (!daemons.daemons.empty()) {
      std::vector<std::string> said;
      for (const auto& d : daemons.daemons) said.push_back(d.Text());
      t.enforcement->caveat = ForeignDaemonsCaveat(said);
      out.Line("  ⚠️ " + Safe(t.enforcement->caveat));
    }
  }
  // The links the run left that lead to a credential or out of the
  // workspace, from the final change set (the walks do not follow links).
  if (t.change_set) {
    EnforcementVerdict links;
    EnforcementVerdict& v = t.enforcement ? *t.enforcement : links;
    CheckPlantedLinks(&v, *t.change_set, vocab::NewScope(t.env.cfg.path, t.task.id));
    if (!t.enforcement && links.violated) t.enforcement = std::move(links);
  }
  if (t.enforcement) {
    in.enforcement_violation = t.enforcement->violated;
    in.enforcement_text = t.enforcement->detail;
  }
  platform::trace::Step("enforcement checked");
}

// Whether the run delivered files: the two full scans, outside the
// Runtime's own folders; without both, the final change set. The file the
// task names: inside the Runtime's own folders it is the delivery, so none
// of them is discounted in this turn.
void GatherFileEvidence(TurnState& t) {
  Printer& out = t.out;
  OutcomeInput& in = t.in;
  const std::string& dir = t.env.cfg.path;
  const std::optional<vocab::CapabilityNeed> want = vocab::FileDeliveryIntentFrom(t.task.GoalText());
  const LoginPathsFn login_paths = LoginPathsOf(t);
  const std::string scaffold_kind = ScaffoldKindOf(t);
  if (scaffold_kind != t.kind) {
    out.Line("  ⓘ 这条任务点名要的 " + Safe(want->target) + " 就在这一家 Runtime 自己的目录里 —— 那是交付，不是脚手架，这一趟一条都不摘");
  }
  const WorkspaceScan& full_before = t.full_before;
  const bool scans_compared = full_before.stamps && t.full_after.stamps;
  const ComparedWalks compared = t.comparing.valid() ? t.comparing.get() : ComparedWalks{};
  in.evidence.files_changed =
      !scans_compared ? t.files_changed
      : compared.full ? MovedBeyondRuntimeScaffold(*compared.full, scaffold_kind, &login_paths)
                      : ChangedBeyondRuntimeScaffold(*full_before.stamps, *t.full_after.stamps, scaffold_kind,
                                                     &login_paths);
  bool artifacts_checked = false;
  if (!in.evidence.files_changed && t.after_scans) {
    const WorkspaceScan& fresh = t.after_scans->artifacts;
    if (fresh.stamps) {
      // Without the walk before the run there is nothing to compare with.
      in.evidence.artifacts_changed =
          compared.artifacts ? MovedBeyondRuntimeScaffold(*compared.artifacts, scaffold_kind, &login_paths)
                             : t.art_before.stamps != nullptr &&
                                   ArtifactSignalsDelivery(true, *t.art_before.stamps, *fresh.stamps, scaffold_kind,
                                                           &login_paths);
      artifacts_checked = t.art_before.stamps != nullptr;
    }
  }
  in.plan_files = PlanArtifactsAmong(std::set<std::string>(t.ae.written.begin(), t.ae.written.end()), dir);
  in.delivery_checkable = scans_compared || artifacts_checked;
  if (!want) return;
  in.delivery_intent = true;
  in.delivery_intent_why = want->why;
  // A workspace too large to scan: the named file itself still tells.
  if (!in.delivery_checkable && DeliveryTargetMissing(dir, want->target, t.ae.written)) {
    in.delivery_intent_why += "；盘上没有 " + want->target + "（这一趟工作区太大没扫成，只核了这一个文件）";
    in.delivery_checkable = true;
  }
  // Nothing changed in this turn, an earlier one did, and the file is
  // there: the task was delivered before.
  if (!in.evidence.files_changed && !in.evidence.artifacts_changed && t.env.loop.state.ChangedFilesInEarlierTurn() &&
      DeliveryTargetPresenceOf(dir, want->target) == TargetPresence::kPresent) {
    in.delivered_earlier = true;
    in.evidence.delivered_earlier_turn = true;
    const std::string note = "点名的 " + want->target + " 已经在盘上，而这条任务更早的轮次真的动过文件 —— " +
                             "这一趟零改动是**跨轮幂等**（上一轮已经做完了），不是零交付";
    out.Line("  ⓘ " + Safe(note));
    t.sink->PushNote("verify", "上一轮已经交付过了", note);
  }
}

// The counts of the run, the scope violations of the gate and the tool
// server, and the facts of the tool channel.
void GatherRunCounts(TurnState& t) {
  OutcomeInput& in = t.in;
  ActivityEvidence& ae = t.ae;
  in.evidence.has_conclusion = !vocab::text::TrimSpace(t.answer).empty();
  in.evidence.usage = t.usage;
  in.exec_verified_earlier = ExecVerifiedEarlierOf(&t.env.loop);
  if (std::optional<vocab::CapabilityNeed> run_intent = vocab::ExecIntentFrom(t.task.GoalText())) {
    in.exec_intent = true;
    in.exec_intent_why = run_intent->why;
  }
  for (const auto& e : in.gate_denials) {
    if (!e.scope) continue;
    ++in.scope_violations;
    if (!e.why.empty()) in.scope_why.push_back(e.why);
  }
  if (t.activity) {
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
      t.out.Line("  🛡 受控通道拦下 " + std::to_string(ae.channel_denials.size()) + " 条（其中越界 " +
                 std::to_string(scoped) + " 条）—— 这几条也进终态复核");
    }
  }
  in.tool_server_wired = t.channel && t.channel->Carried();
  in.needs_tool_channel = t.services.tool_channel.TaskNeedsIt(t.granted);
  if (t.exec_gate) {
    in.perm_gate_missing_why = t.exec_gate->MissingWhy();
    in.perm_gate_missing = !vocab::text::TrimSpace(in.perm_gate_missing_why).empty();
  }
}

// The session the next task resumes, as this run ended. Kept before a
// further turn of the task starts, or once the result is posted: the post
// does not wait for it.
void SettleSession(TurnState& t) {
  Printer& out = t.out;
  SessionStore& store = *t.store;
  const std::string& employee = t.task.employee_id;
  if (t.keep_session) {
    if (base::Error e = store.SaveSessionOf(t.name, employee, t.run.session_id, t.task.id)) {
      out.Line("  ⚠️ 会话标识未能保存，下一条命令将从新会话开始: " + Safe(e.message()));
    }
  } else if (!store.LoadSession(t.name, employee).empty()) {
    if (base::Error e = store.RemoveSession(t.name, employee)) {
      out.Line("  ⚠️ 会话复位未成功，下一条命令可能接到一个没收尾的会话: " + Safe(e.message()));
    } else {
      out.Line("  ↺ 这一条没有干净收场，已复位会话——下一条命令从新会话开始，免得它接着干这一条没做完的事");
    }
  }
}

std::string CompactDuration(std::chrono::nanoseconds d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
  return base::FormatDuration(secs);
}

// The verdict turned failure where the gate found no delivery, noted where
// the evidence does not prove it.
void ApplyDeliveryGate(TurnState& t, const GateVerdict& gate) {
  const std::string missing = gate.missing.empty() ? "" : "（差：" + vocab::text::Join(gate.missing, "、") + "）";
  if (t.status == "done" && gate.verdict == "FAILED") {
    t.status = "failed";
    t.failure = "交付闸判这一趟没有交付：" + gate.why + missing;
    t.out.Line("  ⛔︎ " + Safe(t.failure));
    t.sink->Push("permission", "交付闸把「已完成」改成了失败", t.failure);
  } else if (gate.verdict == "INSUFFICIENT_EVIDENCE") {
    const std::string note = "这一趟收场了，但证据不足以证明它做成了：" + gate.why + missing;
    t.out.Line("  ⓘ " + Safe(note));
    t.sink->PushNote("verify", "证据不足，不按已完成签收", note);
  }
}

// A change no grant covered, found in this round or kept in the ledger from
// an earlier one, fails the task: a later round that does nothing does not
// make it a success, and the loop does not go on. The first finding is
// kept in the ledger (posted at once), so another executor holds to it too.
// True when the task has one.
bool HoldGrantBreach(TurnState& t, GateVerdict& gate) {
  vocab::LoopState& st = t.env.loop.state;
  const std::string now = t.enforcement ? GrantBreachOf(*t.enforcement, t.granted) : std::string();
  if (!now.empty() && st.grant_breach.empty()) {
    st.grant_breach = now;
    platform::CancelToken detached;
    gateway::SaveLoopState(t.client, detached, t.task.id, st);
  }
  if (st.grant_breach.empty()) return false;
  if (t.status == "done") {
    t.status = "failed";
    t.failure = "这条任务有一轮做出了没有哪一档授权允许的改动（" + st.grant_breach +
                "）—— 之后的轮次再没动静，也不按做成收场；先看工作区里被放了什么、改了什么";
    t.out.Line("  ⛔︎ " + Safe(t.failure));
    t.sink->Push("permission", "越权改动之后不按做成收场", t.failure);
  }
  gate.verdict = "FAILED";
  return true;
}

// What this turn did, as the task's loop counts it: the deliverable files
// it changed, and the commands, processes and verifications it ran.
struct TurnCounts {
  int deliverables = 0;
  int actions = 0;
  int verified = 0, verify_failed = 0;
};

TurnCounts CountsOf(const TurnState& t, const DeliveryFacts& facts) {
  const gateway::RunEvidence& e = t.in.evidence;
  TurnCounts c;
  c.deliverables = static_cast<int>(facts.deliverables.size());
  c.verified = e.verify_ok;
  c.verify_failed = e.verify_failed;
  c.actions = e.verify_failed + e.verify_ok + e.commands_run + e.process_execs;
  return c;
}

// The file the task names is delivered: an earlier turn delivered it, or it
// is on disk and this turn changed deliverable files.
bool DeliverableOnDisk(const TurnState& t, const TurnCounts& counts) {
  if (t.in.delivered_earlier) return true;
  if (counts.deliverables == 0) return false;
  const std::optional<vocab::CapabilityNeed> want = vocab::FileDeliveryIntentFrom(t.task.GoalText());
  return want && DeliveryTargetPresenceOf(t.env.cfg.path, want->target) == TargetPresence::kPresent;
}

// A concluding turn's changes to the loop ledger: its first file-changing
// turn, or a verification that set or cleared the proof. The ledger is
// posted only when either changed it.
void NoteConcludingTurn(TurnState& t, const TurnCounts& counts) {
  LoopContext& loop = t.env.loop;
  const bool first_change = loop.state.NoteFileChange(counts.deliverables > 0);
  const bool proof = NoteExecVerification(&loop, counts.verified, counts.verify_failed, counts.deliverables);
  if (!first_change && !proof) return;
  loop.state.updated_at = base::Time::NowUTC();
  platform::CancelToken detached;
  gateway::SaveLoopState(t.client, detached, t.task.id, loop.state);
}

// The turn loop goes on: the session kept, the turn's files kept for the
// final report, and the next round's inputs handed to the loop.
TurnResult AnotherRound(TurnState& t, const NextStepDecision& next, const GateVerdict& gate, const TurnCounts& counts) {
  t.SessionSaved();
  SettleSession(t);
  t.out.Line("  ↻ 这一趟没到头，接着干：" + Safe(next.reason));
  t.sink->Push("recovery", "这一趟没到头，主循环接着推进", next.reason);
  t.sink->Flush();
  if (t.change_set) vocab::KeepTurnFiles(t.env.loop.earlier_changes, *t.change_set);
  TurnResult r;
  r.another = true;
  r.code = next.code;
  r.verdict = gate.verdict;
  r.summary = t.answer;
  r.error = t.failure;
  r.reason = next.reason;
  r.files_changed = counts.deliverables;
  r.evidence_actions = counts.actions;
  r.verifications_passed = counts.verified;
  r.verifications_failed = counts.verify_failed;
  r.progress_seq = t.sink->NextSeq();
  r.session_id = t.run.session_id;
  r.input_tokens = t.usage.tokens_in;
  r.cache_read_tokens = t.usage.tokens_cache_read;
  r.usage_observable = t.usage.usage_observable;
  r.plan = t.plan.plan;
  return r;
}

// The result posted with the run's evidence; what need not hold it up kept
// once it is out; a result that could not be posted kept for later.
void Report(TurnState& t, const GateVerdict& gate) {
  TurnEnv& env = t.env;
  // The time of the task's turns, from the first one's start.
  const std::string took = CompactDuration(TurnState::Clock::now() - env.loop.started);
  if (t.status == "done") {
    t.out.Line("✓ 完成（" + took + "）\n" + Safe(IndentAnswer(t.answer), true));
  } else {
    t.out.Line("✗ " + t.status + "（" + took + "）" + Safe(t.failure, true));
  }
  ObservedDelivery observed;
  observed.verdict = gate.verdict;
  observed.kind = t.kind;

  gateway::ResultReport report;
  report.error = t.failure;
  report.ran_runtime = t.kind;
  report.verdict = gate.verdict;
  if (t.changes_known) report.files_touched = t.files_changed;
  if (t.change_set) {
    vocab::MergeEarlierTurns(*t.change_set, env.loop.earlier_changes, [&env](const std::string& rel) {
      std::error_code ec;
      return std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::path(env.cfg.path) / rel, ec));
    });
    // A turn that saw no change reports none, unless its set has something
    // to say (files of earlier turns, a claim of the Runtime's, a change
    // outside the workspace).
    if (t.observed == true || !vocab::SaysNothing(*t.change_set)) report.changes = t.change_set;
  }
  report.evidence = static_cast<const gateway::RunEvidence&>(t.in.evidence);
  if (t.signal.intent.Explicit()) report.turn_intent = t.signal.intent;
  // The run's activity list is whole on the gateway before the result that
  // concludes it: its last events wait for the closing flush otherwise.
  if (t.activity) t.activity->Close();
  platform::trace::Step("result posting");
  const base::Error last = PostResult(t.client, t.task.id, t.status, t.answer, report);
  // What need not hold up the result, kept once it is out.
  t.SessionSaved();
  SettleSession(t);
  SaveWorkspaceMemory(env.services.memory, env.cfg, t.out, t.task.id, t.status, t.answer, t.failure, observed);
  if (!last) return;
  Conclusion kept;
  kept.status = t.status;
  kept.summary = t.answer;
  kept.error = t.failure;
  kept.verdict = gate.verdict;
  kept.ran_runtime = t.kind;
  KeepUndeliveredConclusion(t.env.services.memory, t.client, t.out, t.task.id, last, kept, report);
}

}  // namespace

GateVerdict DeliveryGateVerdict(TurnWorkforce& workforce, const std::string& status, int runtime_denials,
                                const std::string& outcome_kind, const std::string& outcome_rule,
                                const DeliveryFacts& facts) {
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
  DeliveryAnswer a = workforce.DeliveryContract(facts);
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

void GatherEvidence(TurnState& t) {
  GatherActivityAndEnforcement(t);
  GatherFileEvidence(t);
  GatherRunCounts(t);
}

// The outcome verdict and acting on it: a card for a plan-only run, a
// hand-over when the controlled tools were dropped, else the status the
// verdict leaves. False when the turn ends there.
bool ActOnVerdict(TurnState& t) {
  t.outcome = ClassifyRuntimeOutcome(t.in);
  OutcomeActsInput acts;
  acts.kind = t.kind;
  acts.version = t.version;
  acts.granted = t.granted;
  acts.task_only = t.perms.perms.task_only;
  acts.channel_tiers = t.ae.channel_tiers;
  acts.plan_files = t.in.plan_files;
  if (t.exec_gate) acts.tally = t.exec_gate->Tally();
  acts.enforcement = t.enforcement ? &*t.enforcement : nullptr;
  acts.usage = t.usage;
  acts.start = t.art_before.stamps.get();
  TurnStatus turn_status{t.run.status, t.run.error};
  // A Runtime that dropped the controlled tools may be handed over there.
  if (t.outcome.rule == "tool_channel_dropped_by_runtime") t.SessionSaved();
  if (ActOnOutcome(t.env, t.services.tool_channel, *t.sink, t.outcome, acts, turn_status) == OutcomeActs::kTurnEnded) {
    t.sink->Flush();
    return false;
  }
  t.status = turn_status.status;
  t.failure = turn_status.failure;
  t.keep_session = t.run.status == "done" && !t.run.session_id.empty() && t.status == "done";
  return true;
}

// The web evidence: a task that asks for current information is not done
// without a web call the Runtime's stream showed.
void JudgeWebEvidence(TurnState& t) {
  WebFacts wf;
  wf.text_asks_web = t.text_asks_web;
  wf.any_need_web = t.any_need_web;
  wf.web_granted = vocab::IsGranted(t.granted, vocab::tier::kWeb);
  wf.observable = WebObservabilityOf(t.adapter);
  wf.web_seen = t.sink->Web().used;
  wf.status = t.status;
  wf.adapter_name = t.name;
  if (t.full_before.stamps && t.full_after.stamps) wf.touched = t.full_after.MovedSince(t.full_before);
  if (wf.touched != true && t.art_before.stamps && t.after_scans) {
    const WorkspaceScan& now = t.after_scans->artifacts;
    if (now.stamps && now.MovedSince(t.art_before)) wf.touched = true;
  }
  const WebJudgement wj = JudgeWebEvidence(wf);
  if (wj.kind == WebJudgement::Kind::kFail) {
    t.status = "failed";
    t.failure = wj.message;
    t.out.Line("  ✗ " + Safe(wj.message));
    t.sink->PushNote("web", wj.action, wj.message);
  } else if (wj.kind == WebJudgement::Kind::kNote) {
    t.out.Line("  ⓘ " + Safe(wj.message));
    t.sink->PushNote("web", wj.action, wj.message);
  }
}

// The delivery gate, the next step and the conclusion. Without a change set
// (no change tracking, or none could be made) delivery is "unknown".
TurnResult JudgeDeliveryAndReport(TurnState& t) {
  // The plan the Runtime declared is the ledger's before the next step is
  // decided on it.
  if (t.plan.plan) t.env.loop.state.AdoptPlan(*t.plan.plan);
  DeliveryFacts facts;
  facts.status = t.status;
  facts.delivered = DeliveredOf(t);
  facts.observed = t.observed.has_value() && t.in.delivery_checkable;
  SplitDeliverables(t);
  facts.deliverables = t.deliverables;
  facts.artifact_kinds = t.artifact_kinds;
  facts.delivery_intent = t.in.delivery_intent;
  facts.delivered_earlier = t.in.delivered_earlier;
  facts.answer = t.answer;
  facts.exec_verified_earlier = t.in.exec_verified_earlier;
  facts.outcome_kind = t.outcome.kind;
  // What the run executed and verified, and whether the task asked for a
  // test or build run.
  const auto& ev = t.in.evidence;
  facts.verify_failed = ev.verify_failed;
  facts.verify_ok = ev.verify_ok;
  facts.verify_failed_why = ev.verify_failed_why;
  facts.exec_intent = t.in.exec_intent;
  facts.executed = ev.process_execs > 0 || ev.commands_run > 0 || ev.verify_ok > 0 || ev.verify_failed > 0;
  platform::trace::Step("delivery gate");
  GateVerdict gate = DeliveryGateVerdict(t.services.workforce, t.status, static_cast<int>(t.run.denials.size()),
                                         t.outcome.kind, t.outcome.rule, facts);
  ApplyDeliveryGate(t, gate);
  const bool breach = HoldGrantBreach(t, gate);
  const TurnCounts counts = CountsOf(t, facts);
  NextStepInput ns;
  ns.verdict = gate.verdict;
  ns.intent = t.signal.intent;
  ns.state = &t.env.loop.state;
  ns.budget = t.env.loop.budget;
  ns.files_changed = counts.deliverables;
  ns.deliverable_on_disk = DeliverableOnDisk(t, counts);
  ns.verify_step_turn = t.env.loop.verify_step_turn;
  NextStepDecision next = DecideNextStep(ns);
  if (breach) next = {kStop, "这条任务做出过越权的改动，不再接着跑，等你先看过工作区"};
  if (next.code == kContinue || next.code == kRetryAfterFailure || next.code == kCheckPlanStep) {
    return AnotherRound(t, next, gate, counts);
  }
  if (next.code == kStop) {
    t.out.Line("  ⏹ 主循环收场：" + Safe(next.reason));
    t.sink->PushNote("recovery", "主循环收场", next.reason);
  }
  NoteConcludingTurn(t, counts);
  t.sink->Flush();
  Report(t, gate);
  return {};
}

}  // namespace executor
