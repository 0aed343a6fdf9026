// The turn as its list of steps; each phase lives in a file of its own
// (turn_state.h names them and says what runs beside what).
#include "turn/execute.h"

#include "executor/delivery.h"
#include "executor/handback.h"
#include "executor/memory.h"
#include "turn/turn_state.h"

namespace executor {

TurnState::TurnState(TurnEnv& e, const TurnServices& s)
    : env(e), services(s), out(e.out), task(e.task), client(e.client), choice(e.choice) {
  // Whatever way the turn ends, the environment pre-check is over first.
  settle_env.Arm([&env = e] { SettleEnv(env); });
}

void SettleEnv(TurnEnv& env) { SettleEnvPreCheck(env); }

void ReportFailed(TurnEnv& env, const std::string& error, const std::string& ran) {
  SettleEnv(env);
  Conclusion k;
  k.status = "failed";
  k.error = error;
  k.ran_runtime = ran;
  ReportWith(env.services.memory, env.client, env.out, env.task.id, k);
}

base::Error HandBack(TurnEnv& env, const std::string& release_kind, const std::string& reason,
                     const std::string& model_reason, const std::string& ran, std::optional<gateway::UsageWire> usage,
                     bool checkpoint) {
  platform::CancelToken detached;
  if (checkpoint) SaveWorkspaceCheckpoint(env.services.memory, env.cfg, env.out, env.task.id, reason, "");
  gateway::ReleaseRequest r;
  r.release_kind = release_kind;
  r.reason = reason;
  r.model_reason = model_reason;
  r.ran_runtime = ran;
  r.usage = usage;
  if (model_reason.empty()) return gateway::Release(env.client, detached, env.task.id, release_kind, reason, ran, {});
  return gateway::ReleaseWithModelReason(env.client, detached, env.task.id, r);
}

TurnResult Turn::Run(TurnEnv& env) {
  TurnState t(env, services_);
  // Open: the Runtime, the turn's context, the claim's record, the needs.
  if (!OpenRuntime(t)) return {};
  OpenTurnContext(t);
  if (!ReadPermissions(t) || !ReadNeeds(t)) return {};
  // Prepare: arguments, gate and boundary, tool channel, session and prompt.
  if (!BuildPermArgs(t)) return {};
  MakeGateAndBoundary(t);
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

}  // namespace executor
