// The static checks that tell a broken or merely unlinked install of a
// Runtime from a missing one; the probes of a Runtime run them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace runtimes {

// A sentence when the executable is a half-installed npm launcher (it loads
// a relative module whose folder is missing); empty otherwise.
std::string StaticStartupFault(std::string_view path);
// Whether a relative module target resolves to a file the way Node
// resolves it.
bool NodeSpecResolves(const std::string& target);
// A sentence when a program's output shows a failed Node or Python module
// load; empty otherwise.
std::string ModuleLoadFault(std::string_view output);

// The folders searched for installs that PATH does not reach, for a home
// folder (none when it is blank).
std::vector<std::string> UnlinkedInstallRootsFor(std::string_view home, platform::Os os);
// The absolute path of an installed but unlinked executable of that bare
// name under the home folder; empty when none.
std::string LookupUnlinkedInstallIn(std::string_view name, std::string_view home, platform::Os os);
// The same for the user's home folder on this system.
std::string LookupUnlinkedInstall(std::string_view name);
// Its absolute form when the path is an existing non-folder; else empty.
std::string FirstExecutable(const std::string& path);

}  // namespace runtimes
