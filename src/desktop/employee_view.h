// The employee view (/api/employee-view without a known `view`): the
// machine's base tools, probed here, and one card per employee hired in the
// current workspace, from `vantrel employee list --json`, with its
// readiness, environment needs in tiers, gaps, open acceptance tests and the
// first thing standing in its way. The same route serves the account views
// and actions; /api/employee-provision passes on `env plan --json`.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "desktop/account.h"
#include "desktop/bridge.h"
#include "desktop/routes.h"
#include "provision/records.h"

namespace desktop {

using ToolProbe = std::function<provision::EnvStatus(std::string_view name)>;

// The base tools, sorted by name: (views, all usable, fixable names).
struct BaseRow {
  base::Json views = base::Json::array();
  bool all_usable = true;
  std::vector<std::string> fixable;
};
BaseRow BuildBaseRow(const ToolProbe& probe);

// The list view from the `employees` rows of `employee list --json`.
base::Json BuildEmployeeView(const base::Json& rows, const ToolProbe& probe);

// {id, goal} per acceptance test id, the goal from the template; none for
// no ids.
base::Json AcceptanceTaskViews(const std::string& template_id, const std::vector<std::string>& ids);

// /api/employee-view and /api/employee-provision.
void AddEmployeeRoutes(RouteTable& routes, const Bridge& bridge, const Account& account);

}  // namespace desktop
