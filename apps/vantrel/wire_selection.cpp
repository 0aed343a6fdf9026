// The Runtime selection layer's services to the layers below it: the
// checks of broken and unlinked installs used by the Runtime probes, the
// readiness verdict of the agent's Runtime inventory, and the provider
// catalog behind the credential slots; the executor's parallel slots.
#include "wire_selection.h"

#include "executor/hooks.h"
#include "runtimes/agent_contract.h"
#include "runtimes/credentials.h"
#include "runtimes/health.h"
#include "runtimes/lookup.h"
#include "selection/executor_slots.h"
#include "selection/provider_catalog.h"
#include "selection/readiness.h"

void WireSelection() {
  runtimes::SetLookupHooks({selection::LookupUnlinkedInstall, selection::StaticStartupFault, selection::ModuleLoadFault});
  runtimes::SetModuleLoadFaultReader(selection::ModuleLoadFault);
  runtimes::SetProviderCatalogLookup([](std::string_view key) -> std::optional<runtimes::ProviderCatalogFacts> {
    auto e = selection::ProviderCatalogLookup(key);
    if (!e) return std::nullopt;
    return runtimes::ProviderCatalogFacts{e->Display, e->DefaultBaseURL, e->Models, e->KeyHint, e->KeyPrefix};
  });
  runtimes::ContractHooks contract;
  contract.readiness = [](const runtimes::ReadinessInput& in) {
    selection::ReadinessFacts f;
    f.UserSupplied = in.userSupplied;
    f.Protocol = in.protocol;
    f.Health = in.probe;
    f.Auth = in.auth;
    f.HealthTest = in.health;
    // The tool channel has not registered its check yet: the inventory does
    // not judge whether a Runtime can carry the tool server.
    const selection::ReadinessVerdict v = selection::RuntimeReadinessOf(f);
    return runtimes::ReadinessVerdict{v.State, v.Why};
  };
  runtimes::SetContractHooks(contract);
  // The executor's parallel slots: a task waiting on a permission card
  // (the exec-guard broker enters the wait) lends its slot to the next one.
  executor::UpdateHooks([](executor::Hooks& h) {
    h.slots = selection::NewExecutorSlotProvider(selection::ProcessSlots(), selection::ProcessHumanWaits());
  });
}
