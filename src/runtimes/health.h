// The quota-free health test of a Runtime: one local subcommand (a status
// command, a model list, or at least --version) whose output is read for
// declared success, login-failure and provider-failure markers.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/cancel.h"
#include "runtimes/login_state.h"

namespace runtimes {

// "ready", "auth_required", "provider_unavailable", "not_startable",
// "error", "unknown", "not_installed" ("not_run" is set by reports only).
using HealthTestState = std::string;

struct HealthTestReport {
  HealthTestState State;
  std::string Source;
  std::string Probe;
  long long ElapsedMS = 0;
};

struct HealthOptions {
  std::chrono::milliseconds limit = std::chrono::seconds(20);
  ProbeEnv env;  // passed on to the login probe and the child's environment
};

HealthTestReport RunHealthTest(const platform::CancelToken& ctx, std::string_view bin, bool installed,
                               const AuthProbe& p, const HealthOptions& opts = {});

}  // namespace runtimes
