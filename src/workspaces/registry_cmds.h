// `workspaces` (the machine's workspace registry with the executors that
// serve them) and `use` (switching the current configuration to one of them).
#pragma once

#include <string_view>

#include "base/error.h"
#include "front/io.h"

namespace workspaces {

base::Error RunWorkspaces(const front::Words& args, front::Io& io);
base::Error RunUse(const front::Words& args, front::Io& io);
// After a switch: warns on io.out when no executor of this machine serves
// the workspace.
void WarnIfNoAgentServes(std::string_view ws, std::string_view path, front::Io& io);

}  // namespace workspaces
