// The executor's wiring: the `run` command (the resident loop, run while the
// run lock is held) with the services main built, and the services of later
// layers that the turn calls (permission arguments and refusals, the cooldown
// ledger and failure evidence, the Runtimes' own login paths, the
// developer-tool probe).
#include "base/timefmt.h"
#include "enforce/auth_paths.h"
#include "enforce/denials.h"
#include "enforce/perm_args.h"
#include "executor/memory.h"
#include "executor/run_loop.h"
#include "front/dispatch.h"
#include "gateway/conn_manager.h"
#include "provision/probe.h"
#include "provision/records.h"
#include "selection/cooldown.h"
#include "selection/explain.h"
#include "selection/failure_signals.h"
#include "selection/switch_policy.h"
#include "services.h"
#include "workspaces/binding.h"

namespace {

// A quota or rate limit in a failed run's evidence cools its kind down.
std::string NoteRunLimit(const std::string& kind, const std::string& evidence) {
  selection::CooldownLedger& ledger = selection::HostCooldownLedger();
  if (std::optional<std::string> line = selection::IsQuotaExhausted(evidence)) {
    selection::CooldownRow row = ledger.Note(kind, *line, base::Time::Now());
    return "  ⏻ " + kind + " 额度用尽了，已记一笔冷却到 " + selection::LocalClock(row.Until) +
           " —— 这段时间里本机的活会让给别家 Runtime（原话：" + executor::Safe(selection::RlClip(*line)) + "）";
  }
  selection::RateLimitHit hit = selection::DetectRateLimit(evidence);
  if (!hit.hit) return {};
  selection::CooldownRow row = ledger.Note(kind, hit.evidence, base::Time::Now());
  return "  ⏻ " + kind + " 被限流了，已记一笔冷却到 " + selection::LocalClock(row.Until) + "（凭据：" + hit.source +
         "；原话：" + executor::Safe(selection::RlClip(hit.evidence)) + "）";
}

}  // namespace

void WireRunServices(executor::Hooks& h) {
  h.perm_args = enforce::BuildPermArgs;
  h.detect_denials = [](std::string_view kind, std::string_view out, std::string_view err) {
    std::vector<executor::RuntimeDenial> found;
    for (const auto& d : enforce::DetectPermissionDenials(kind, out, err)) found.push_back({d.Tool, d.Command, d.Reason});
    return found;
  };
  h.run_evidence = [](std::string_view prior, std::string_view err, std::string_view out, bool stopped) {
    return selection::RuntimeEvidenceOf(prior, err, out, stopped);
  };
  h.note_run_limit = NoteRunLimit;
  h.clear_cooldown = [](const std::string& kind) { selection::HostCooldownLedger().Clear(kind); };
  h.switch_class = [](std::string_view evidence) { return selection::ClassifyRuntimeSwitch(evidence); };
  h.decide_switch = [](const std::string& cls, int streak, bool progressed, const executor::LoopContext& loop) {
    selection::LoopBudget budget;
    budget.state = &loop.state;
    budget.turnCap = loop.budget.MaxTurns;
    budget.recoveryCap = loop.budget.MaxContentRecoveries;
    budget.spinCap = loop.budget.MaxSpinRounds;
    selection::SwitchDecision d =
        selection::DecideRuntimeSwitch(cls, streak, progressed, selection::LoopCanRecover(&budget));
    return executor::SwitchChoice{d.stay, d.reason, d.backoff};
  };
  h.env_probe = [](const platform::CancelToken&) {
    executor::EnvProbe probe;
    for (const auto& st : provision::ProbeAll()) {
      probe.items.push_back(provision::EnvStatusToJson(st));
      probe.all_satisfied = probe.all_satisfied && st.Satisfied;
    }
    return probe;
  };
  h.login_paths = [](std::string_view kind, std::string_view home) {
    std::vector<executor::LoginPath> paths;
    for (const auto& p : enforce::RuntimeOwnAuthPathSpecs(kind, home)) paths.push_back({p.Path, p.IsDir});
    return paths;
  };
}

void WireExecutor(front::Handlers& h, std::shared_ptr<const executor::Hooks> services) {
  h.config["run"] = [services](const front::Context& ctx, front::Config& cfg, const front::Words& words,
                               front::Io& io) {
    executor::RunOptions opts;
    opts.api_pinned = gateway::ApiWasPinned(words);
    opts.sync_archived_api = [](const std::string& ws, const std::string& api) { workspaces::SyncArchivedAPI(ws, api); };
    return executor::RunLoop(ctx.token(), cfg, io.out, *services, opts);
  };
}
