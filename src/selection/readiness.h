// Whether a probed Runtime can take a task: one readiness state with a
// reason and the next step for the user, from the detection, login, health
// and tool-channel facts; and the static checks that tell a broken or
// merely unlinked install from a missing one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/os.h"
#include "runtimes/health.h"
#include "runtimes/login_state.h"
#include "runtimes/lookup.h"

namespace selection {

// USER_SUPPLIED, NOT_APPLICABLE, NOT_INSTALLED, INSTALLED_NOT_STARTABLE,
// STARTABLE_NOT_AUTHENTICATED, TOOL_CHANNEL_INCOMPATIBLE,
// STARTABLE_AUTH_UNKNOWN, HEALTHY, AUTHENTICATED.
using RuntimeReadiness = std::string;
bool HardUnavailable(std::string_view r);
bool Dispatchable(std::string_view r);

struct ReadinessVerdict {
  RuntimeReadiness State;
  std::string Why;
  std::string NextStep;
};
base::Json ToJson(const ReadinessVerdict& v);  // state, why, next_step (left out when empty)

struct ReadinessFacts {
  bool UserSupplied = false;
  bool Protocol = false;
  runtimes::RuntimeHealth Health;
  runtimes::AuthReport Auth;
  runtimes::HealthTestReport HealthTest;  // State empty: the test did not run
  std::optional<bool> ToolChannel;        // absent: not asked
};

ReadinessVerdict RuntimeReadinessOf(const ReadinessFacts& f);
// The login step: the login command, else the hint, else the fallback.
std::string AuthNextStep(const runtimes::AuthReport& auth, std::string_view fallback);
std::string JoinArgv(const std::vector<std::string>& words);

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
// The note appended to a failed lookup when the program is installed but
// not on PATH; empty otherwise.
std::string UnlinkedInstallHint(std::string_view name);

}  // namespace selection
