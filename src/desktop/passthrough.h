// The routes that hand `vantrel`'s answers to the page with little or no
// change: permissions, Runtimes and their health test, the environment
// probe and bootstrap, employees and skills.
#pragma once

#include <chrono>
#include <string_view>

#include "base/timefmt.h"
#include "desktop/bridge.h"
#include "desktop/routes.h"

namespace desktop {

// Whether `runtime list --json` printed a usable inventory: an object with
// a non-empty `items` list and a `generated_at` fresh for 90 s.
bool UsableInventory(std::string_view output, const base::Time& now);

// /api/perms, /api/runtimes, /api/env, /api/env-bootstrap,
// /api/runtime/test, /api/employees, /api/skills.
void AddPassThroughRoutes(RouteTable& routes, const Bridge& bridge);

}  // namespace desktop
