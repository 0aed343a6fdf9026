// The turn as its list of steps; each phase lives in a file of its own
// (turn_state.h names them and says what runs beside what).
#include "turn/execute.h"

#include "executor/delivery.h"
#include "executor/handback.h"
#include "executor/memory.h"
#include "turn/turn_state.h"

namespace turn {

TurnState::TurnState(executor::TurnEnv& e, const TurnServices& s)
    : env(e), services(s), out(e.out), task(e.task), client(e.client), choice(e.choice) {
  // Whatever way the turn ends, the environment pre-check is over first.
  settle_env.Arm([&env = e] { SettleEnv(env); });
}

namespace {

// Ends the work behind `f` (waits for it when it runs on a worker of its
// own) and drops its result.
template <typename Future>
void Drop(Future& f) {
  f = Future();
}

}  // namespace

TurnState::~TurnState() {
  EndAfterRun();
  EndRun();
  EndPrepare();
  EndOpen();
}

// The work beside the final change set: the last progress post, the
// session write, the walk after the run and what reads it.
void TurnState::EndAfterRun() {
  Drop(flushing);
  Drop(session_saving);
  Drop(walking_after);
  Drop(checking);
  Drop(looking_for_daemons);
  Drop(comparing);
  Drop(scanning_after);
}

// The run's workers: the kept repository settings dropped, the live ticks
// stopped before the activity and the baseline they read, the activity
// closed (its list flushed) before the baseline goes, then the first run's
// worker (its start refused if it never went) and the progress list.
void TurnState::EndRun() {
  repo_config.reset();
  live.reset();
  observer.store(nullptr, std::memory_order_release);
  close_activity.RunNow();
  activity.reset();
  close_changes.RunNow();
  changes.reset();
  first_run.reset();
  sink.reset();
}

// What the preparation opened: the session store, the tool channel, the
// exec gate, the boundary worked out ahead.
void TurnState::EndPrepare() {
  store.reset();
  close_channel.RunNow();
  channel.reset();
  close_gate.RunNow();
  exec_gate.reset();
  Drop(boundary_ahead);
}

// What the opening started: the planning frame's question, the command
// watcher, the agent state "idle" (after "running" was answered), the
// gate's folder made ahead, the boundary plan and the look at the
// workspace; then the turn leaves the overlap register, unhooks from the
// executor's stop (its context cancelled) and settles the environment
// pre-check.
void TurnState::EndOpen() {
  Drop(planning_frame);
  watcher.reset();
  idle.RunNow();
  Drop(running);
  Drop(gate_ahead);
  plan_ahead.reset();
  look.reset();
  leave_overlap.RunNow();
  unhook.RunNow();
  settle_env.RunNow();
}

void SettleEnv(executor::TurnEnv& env) { executor::SettleEnvPreCheck(env); }

void ReportFailed(executor::TurnEnv& env, const std::string& error, const std::string& ran) {
  SettleEnv(env);
  executor::Conclusion k;
  k.status = "failed";
  k.error = error;
  k.ran_runtime = ran;
  executor::ReportWith(env.services.memory, env.client, env.out, env.task.id, k);
}

executor::TurnResult Turn::Run(executor::TurnEnv& env) {
  TurnState t(env, services_);
  // Open: the Runtime, the turn's context, the claim's record, the needs.
  if (!OpenRuntime(t)) return {};
  OpenTurnContext(t);
  if (!ReadPermissions(t) || !ReadNeeds(t)) return {};
  // Prepare: arguments, gate and boundary, tool channel, session and prompt.
  if (!BuildPermArgs(t) || !ProbeRuntime(t)) return {};
  MakeGateAndBoundary(t);
  if (!AskDeletionBoundary(t)) return {};
  MakeToolChannel(t);
  ComposeSessionAndPrompt(t);
  // Run: the start beside the baseline, the live activity, the run.
  StartRun(t);
  TakeBaselineAndActivity(t);
  RunToEnd(t);
  ReadRunEnd(t);
  // Interrupt: the user's word, the executor's stop, a stall.
  if (Interrupted(t)) return {};
  // Settle: the final changes, a switch of Runtime, the refusals.
  MakeFinalChanges(t);
  if (SwitchedRuntime(t) || HandedToDenials(t)) return {};
  // Judge and report.
  GatherEvidence(t);
  if (!ActOnVerdict(t)) return {};
  if (!SettleFinalChanges(t)) return {};
  JudgeWebEvidence(t);
  return JudgeDeliveryAndReport(t);
}

}  // namespace turn
