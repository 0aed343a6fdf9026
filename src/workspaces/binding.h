// Workspace binding: completing a workspace group from the archive, refusing
// a workspace, token and gateway that do not belong together, and keeping an
// archive file's gateway address in step.
#pragma once

#include <string_view>

#include "base/error.h"
#include "front/config.h"
#include "front/io.h"

namespace workspaces {

base::Error AdoptWorkspaceGroup(front::Config& cfg, const front::ExplicitParts& ex, front::Io& io);
base::Error CheckWorkspaceBinding(const front::Config& cfg, const front::ExplicitParts& ex);
void SyncArchivedAPI(std::string_view ws, std::string_view api);

}  // namespace workspaces
