// Where the machine stands: the current workspace configuration and the
// archive of workspaces, read straight from the identity store of
// `vantrel`, with who is serving them (/api/summary), and switching the
// current workspace through `vantrel use` (/api/use).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "desktop/bridge.h"
#include "desktop/routes.h"

namespace desktop {

struct StoreRoots {
  std::string config_root;     // "" when unknown
  std::string protected_root;  // config_root + "-protected", "" when unknown
};

// The protected root when it holds config.json, or when neither root does;
// else the configuration root.
std::string IdentityStoreDir(const StoreRoots& roots);

// config.json of the identity store: api, workspace, device, path,
// runtime, runtime_kind (texts; "" for what is missing). The token is
// never read.
struct CurrentConfig {
  std::string api, workspace, device, path, runtime, runtime_kind;
  base::Json ToJson() const;
};
CurrentConfig ReadCurrentConfig(const StoreRoots& roots);

// The archived records, newest `archived_at` first, records without one last.
base::Json ReadArchive(const StoreRoots& roots);

// {current, workspaces, agent, os, arch}.
base::Json ReadSummary(const StoreRoots& roots, const Bridge& bridge);

// /api/summary and /api/use.
void AddWorkspaceRoutes(RouteTable& routes, const StoreRoots& roots, const Bridge& bridge);

}  // namespace desktop
