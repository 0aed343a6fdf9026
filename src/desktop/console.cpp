/*
 * Builds the console's services from one set of options and ties them to a route table. The
 * constructor makes the services first and then fills the table, because the registrations are
 * handed those services. The page and version handlers and the callbacks given to repairs_ keep a
 * pointer to the Console, so it must outlive any use of the table that Routes() shares out.
 * StartupFault stands apart and needs no Console.
 */
#include "desktop/console.h"

#include <httplib.h>

#include "desktop/agent_binding.h"
#include "desktop/identity.h"
#include "desktop/employee_view.h"
#include "desktop/env_views.h"
#include "desktop/passthrough.h"
#include "desktop/perm_cards.h"
#include "desktop/runtime_state.h"
#include "desktop/system_check.h"
#include "desktop/task_views.h"

namespace desktop {

// Members are initialised in the order the class declares them, so options_ takes over the
// argument first and the rest read options_, not the moved-from parameter. Both callbacks read
// members only when called; the second gathers a new system check each time.
Console::Console(ConsoleOptions options)
    : options_(std::move(options)),
      bridge_(options_.bridge),
      language_(options_.assets, options_.language),
      run_control_(options_.run, bridge_),
      repairs_(bridge_, options_.run.roots.config_root, [this] { return run_control_.Start(); },
               [this] { return BuildSystemCheck(CollectSystemCheck(CheckSources()), base::Time::NowUTC()); }),
      account_(options_.run.roots),
      routes_(std::make_shared<RouteTable>()) {
  BuildRoutes(*routes_);
}

std::string StartupFault() {
  // The three checks have all run before the loop starts; the first fault in this order is the one
  // reported.
  for (const std::string& fault : {TaskPhaseTableFault(), SystemCheckTableFault(), RepairTableFault(RepairActions())}) {
    if (!fault.empty()) return fault;
  }
  return {};
}

// The result points at bridge_, so it must not outlive this Console.
SystemCheckSources Console::CheckSources() const {
  return {&bridge_, options_.run.roots, options_.stamps.commit, options_.run.home};
}

void Console::AddFrameRoutes(RouteTable& routes) const {
  // The page at exactly "/"; every path nobody else claims lands here.
  routes.Add("/", ReadOnly(), [this](const httplib::Request&, httplib::Response& res, std::string_view rest) {
    // A non-empty rest means the path went beyond "/", so it gets a 404 and not the page.
    if (!rest.empty()) {
      WritePlain(res, 404, "404 page not found");
      return;
    }
    WritePage(res, options_.assets.page);
  });
  routes.Add("/api/version", ReadOnly(), [this](const httplib::Request&, httplib::Response& res, std::string_view) {
    WriteJson(res, IdentityRecord(options_.stamps));
  });
}

void Console::BuildRoutes(RouteTable& routes) {
  AddFrameRoutes(routes);
  language_.AddRoutes(routes);
  AddWorkspaceRoutes(routes, options_.run.roots, bridge_);
  AddPairingRoutes(routes, options_.run.roots, bridge_, language_, sessions_);
  AddPassThroughRoutes(routes, bridge_);
  AddAgentRoutes(routes, bridge_);
  run_control_.AddRoutes(routes);
  AddTaskRoutes(routes, bridge_);
  AddRuntimeStateRoutes(routes, bridge_, options_.run.roots);
  AddPermRoutes(routes, bridge_);
  AddEnvRoutes(routes, bridge_, options_.run.home);
  AddSystemCheckRoutes(routes, CheckSources());
  AddRepairRoutes(routes, repairs_, options_.run.roots.config_root);
  AddEmployeeRoutes(routes, bridge_, account_);
}

}  // namespace desktop
