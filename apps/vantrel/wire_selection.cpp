// The Runtime selection layer's services: the permission parity and the
// installs behind its scheduler, and the executor's parallel slots. (The
// readiness verdict of the agent's Runtime inventory: wire_runtimes.cpp.)
#include "wire_selection.h"
#include "services.h"

#include "enforce/parity.h"
#include "enforce/parity_output.h"
#include "front/dispatch.h"
#include "provision/bootstrap.h"
#include "provision/granted_gate.h"
#include "provision/machine.h"
#include "provision/runtime_installs.h"
#include "runtimes/install_specs.h"
#include "selection/executor_slots.h"
#include "selection/auto_install.h"
#include "selection/runtime_homes.h"
#include "selection/runtimes_command.h"
#include "selection/scheduler_services.h"

void WireSelection() {
  // The scheduler reads the permission parity of each kind (computed once
  // per process by the permission layer).
  selection::UpdateSchedulerServices([](selection::SchedulerServices& svc) {
    svc.parityFor = [](std::string_view kind) -> std::optional<selection::ParityRow> {
      auto p = enforce::ParityFor(kind);
      if (!p) return std::nullopt;
      selection::ParityRow row;
      for (const auto& [tier, v] : p->Tiers) row.Tiers[tier] = {v.By, v.Why};
      row.Status = p->Status;
      row.Reason = p->Reason;
      return row;
    };
  });
  // Installing a missing Runtime goes through the provisioning layer's
  // recipes, gate and installer.
  selection::UpdateAutoInstallServices([](selection::AutoInstallServices& svc) {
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
    svc.install = [](const std::string& kind, const vocab::GrantedTiers& eff) {
      provision::SetInstallOutputToStderr();
      const provision::BootstrapResult r = provision::Bootstrap(kind, provision::GrantedInstallGate(eff));
      return selection::InstallResult{r.Success, r.Err, r.Why};
    };
    svc.npmGlobalBin = [] { return runtimes::NpmGlobalBin(); };
  });
  selection::UpdateRuntimesCommandServices([](selection::RuntimesCommandServices& svc) {
    svc.parity = [](bool json, std::ostream& out) { return enforce::WriteParityOutput(json, out); };
  });
}

void WireSelectionServices(executor::Hooks& h) {
  // The executor's parallel slots: a task waiting on a permission card
  // (the exec-guard broker enters the wait) lends its slot to the next one.
  h.slots = selection::NewExecutorSlots(selection::ProcessHumanWaits());
  h.runtime_home_per_task = [](std::string_view kind) { return selection::RuntimeHomePerTask(kind); };
}

void WireSelectionCommands(front::Handlers& h) {
  h.words["runtimes"] = [](const front::Words& w, front::Io& io) { return selection::RunRuntimes(w, io.out, io.err); };
}
