// The Runtime selection layer's services: the permission parity and the
// installs behind its scheduler, the `runtimes` command, the executor's
// parallel slots and the verdicts on the turn's runs (cooldowns, the switch
// policy). (The readiness verdict of the agent's Runtime inventory:
// wire_runtimes.cpp.)
#include "wire_selection.h"

#include <memory>
#include <mutex>

#include "services.h"
#include "wire_envcmd.h"


#include "base/terminal_text.h"
#include "platform/std_streams.h"
#include "enforce/os_boundary.h"
#include "enforce/parity.h"
#include "enforce/parity_output.h"
#include "command_handlers.h"
#include "front/commands.h"
#include "provision/bootstrap.h"
#include "provision/granted_gate.h"
#include "provision/machine.h"
#include "provision/runtime_installs.h"
#include "runtimes/install_specs.h"
#include "selection/executor_slots.h"
#include "selection/auto_install.h"
#include "selection/cooldown.h"
#include "selection/explain.h"
#include "selection/failure_signals.h"
#include "selection/readiness.h"
#include "selection/runtime_homes.h"
#include "selection/runtimes_command.h"
#include "selection/scheduler_services.h"
#include "selection/switch_policy.h"
#include "toolchannel/registration.h"
#include "toolchannel/tool_contract_probe.h"
#include "toolchannel/verdicts.h"
#include "vocab/config_roots.h"

namespace {

// The selection layer's verdicts on the turn's runs: the host's cooldown
// ledger and the switch policy.
class SelectionVerdicts : public executor::RuntimeVerdicts {
 public:
  bool HomePerTask(std::string_view kind) override { return selection::RuntimeHomePerTask(kind); }
  std::string RunEvidence(std::string_view prior, std::string_view err, std::string_view out, bool stopped) override {
    return selection::RuntimeEvidenceOf(prior, err, out, stopped);
  }
  std::string NoteRunLimit(const std::string& kind, const std::string& evidence) override {
    return selection::NoteRunLimit(selection::HostCooldownLedger(), kind, evidence, base::Time::Now());
  }
  void ClearCooldown(const std::string& kind) override { selection::HostCooldownLedger().Clear(kind); }
  std::string SwitchClass(std::string_view evidence) override { return selection::ClassifyRuntimeSwitch(evidence); }
  executor::SwitchChoice DecideSwitch(const std::string& cls, int streak, bool progressed,
                                      const executor::LoopContext& loop) override {
    selection::LoopBudget budget;
    budget.state = &loop.state;
    budget.turnCap = loop.budget.MaxTurns;
    budget.recoveryCap = loop.budget.MaxContentRecoveries;
    budget.spinCap = loop.budget.MaxSpinRounds;
    selection::SwitchDecision d =
        selection::DecideRuntimeSwitch(cls, streak, progressed, selection::LoopCanRecover(&budget));
    return executor::SwitchChoice{d.stay, d.reason, d.backoff};
  }
};

}  // namespace

selection::SchedulerServices ProgramSchedulerServices(std::shared_ptr<const enforce::HostParity> parity,
                                                      const RuntimeServices& rt,
                                                      std::shared_ptr<toolchannel::ToolChannelCache> verdicts) {
  selection::SchedulerServices svc;
  svc.probeWrap = rt.launch->probeWrap;
  // The permission parity of each kind, computed once by the permission
  // layer.
  svc.parityFor = [parity](std::string_view kind) -> std::optional<selection::ParityRow> {
    auto p = parity->For(kind);
    if (!p) return std::nullopt;
    selection::ParityRow row;
    for (const auto& [tier, v] : p->Tiers) row.Tiers[tier] = {v.By, v.Why};
    row.Status = p->Status;
    row.Reason = p->Reason;
    return row;
  };
  svc.osBoundary = [] {
    auto [active, why] = enforce::OsBoundaryActive({}, vocab::ProcessGetenv);
    return selection::OsBoundaryState{active, why};
  };
  // Whether a kind can carry the tool server, and what its verdicts say.
  svc.toolChannelSupported = [](std::string_view kind) { return toolchannel::ToolChannelSupported(kind); };
  svc.toolChannelWithheldReason = [](std::string_view kind) { return toolchannel::ToolChannelWithheldReason(kind); };
  svc.toolChannelCached = [verdicts](std::string_view kind, const vocab::GrantedTiers& tiers) {
    const toolchannel::ToolChannelVerdict v = toolchannel::ToolChannelCached(*verdicts, kind, tiers);
    return selection::ToolChannelVerdict{v.state, v.why};
  };
  svc.toolChannelProvenSince = [verdicts](std::string_view kind, const base::Time& since) {
    return toolchannel::ToolChannelProvenSince(*verdicts, kind, since).first;
  };
  return svc;
}

selection::AutoInstallServices ProgramAutoInstallServices() {
  // Installing a missing Runtime goes through the provisioning layer's
  // recipes, gate and installer.
  selection::AutoInstallServices svc;
  svc.recipe = [](std::string_view kind) -> std::optional<selection::RuntimeInstallRecipe> {
    auto row = provision::RuntimeInstallFor(kind);
    if (!row) return std::nullopt;
    return selection::RuntimeInstallRecipe{row->NPMPackage, row->Bins, row->AutoInstall, row->Why};
  };
  svc.missingTiers = [](const vocab::GrantedTiers& eff) {
    provision::InstallAction a;
    a.Method = "package_manager";
    a.Network = true;
    a.Level = "userspace";
    return provision::MissingInstallTiers(eff, a);
  };
  svc.installNeeds = [](const std::string& kind, const vocab::GrantedTiers& eff) {
    return provision::InstallNeeds({kind}, eff);
  };
  // The executor's installs write their programs' output to standard error,
  // neutralised like every text from outside (a package manager prints what
  // its registry sends); a character split across two pieces waits for the
  // rest.
  provision::InstallEnv env = ProgramInstallEnv();
  struct Pending {
    std::mutex mu;
    std::string bytes;
  };
  env.output = [pending = std::make_shared<Pending>()](std::string_view text) {
    std::lock_guard lock(pending->mu);
    pending->bytes.append(text);
    std::string safe;
    pending->bytes.erase(0, base::AppendTerminalSafe(safe, pending->bytes, false));
    platform::WriteToStderr(safe);
  };
  svc.install = [env](const std::string& kind, const vocab::GrantedTiers& eff) {
    const provision::BootstrapResult r = provision::Bootstrap(kind, provision::GrantedInstallGate(eff), env);
    return selection::InstallResult{r.Success, r.Err, r.Why};
  };
  svc.npmGlobalBin = [] { return runtimes::NpmGlobalBin(); };
  return svc;
}

std::unique_ptr<executor::RuntimeVerdicts> NewRuntimeVerdicts() { return std::make_unique<SelectionVerdicts>(); }

// The executor's parallel slots: a task waiting on a permission card (the
// exec-guard broker enters the wait) lends its slot to the next one.
std::shared_ptr<executor::SlotProvider> NewExecutorSlots() {
  return selection::NewExecutorSlots(selection::ProcessHumanWaits());
}

front::WordsHandler RuntimesCommand(std::shared_ptr<const enforce::HostParity> parity, const RuntimeServices& rt) {
  selection::RuntimesCommandServices svc;
  svc.probeWrap = rt.launch->probeWrap;
  // The install column of the built-in kinds: the provisioning layer's
  // catalogue of Runtime installs.
  svc.installCatalogue = [](std::string_view kind) -> std::optional<runtimes::RuntimeInstallRecipe> {
    auto row = provision::RuntimeInstallFor(kind);
    if (!row) return std::nullopt;
    return runtimes::RuntimeInstallRecipe{row->NPMPackage, row->Why};
  };
  svc.parity = [parity](bool json, std::ostream& out) { return enforce::WriteParityOutput(*parity, json, out); };
  svc.toolChannelSupported = [](std::string_view kind) { return toolchannel::ToolChannelSupported(kind); };
  // `runtimes --probe-tool-contract` grades each installed Runtime's own
  // write and command tools.
  svc.probeToolContract = [launch = rt.launch](const platform::CancelToken& ctx, std::ostream& out) {
    return toolchannel::RunToolContractProbe(
        ctx, out,
        [&launch](const platform::CancelToken& c, runtimes::RuntimeAdapter& a, const runtimes::RunSpec& spec) {
          return toolchannel::RunContractProbeRuntime(c, *launch, a, spec);
        },
        launch->probeWrap);
  };
  return [svc](const front::Words& w, front::Io& io) { return selection::RunRuntimes(w, io.out, io.err, svc); };
}
