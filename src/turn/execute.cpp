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
