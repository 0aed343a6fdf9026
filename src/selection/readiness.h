// Whether a probed Runtime can take a task: one readiness state with a
// reason and the next step for the user, from the detection, login, health
// and tool-channel facts.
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

}  // namespace selection
