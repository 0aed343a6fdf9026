#include "services.h"

#include "enforce/boundary_services.h"
#include "provision/toolchain_roots.h"
#include "selection/readiness.h"
#include "selection/runtime_homes.h"
#include "toolchannel/registration.h"

RuntimeServices BuildRuntimeServices() {
  auto launch = std::make_shared<runtimes::LaunchServices>();
  // The OS boundary of this host for a start without a plan (a plan brings
  // its own wrap and line).
  launch->wrapWithoutPlan = [](const platform::CancelToken&, const runtimes::PreparedCommand& cmd) {
    return enforce::WrapWithoutPlan(cmd);
  };
  launch->boundaryLineWithoutPlan = [](const std::string& description, const std::string& noBoundaryWhy) {
    return enforce::BoundaryLineWithoutPlan(description, noBoundaryWhy);
  };
  // A run inside the OS boundary sees the Runtime's login moved to where
  // the boundary lets it read.
  launch->authRelocation = [](const std::string& kind, const std::vector<std::string>& env, const std::string& home) {
    return selection::ApplyRuntimeAuthRelocation(kind, env, home);
  };
  launch->applyToolchainEnv = [](const std::vector<std::string>& env) { return provision::ApplyToolchainEnv(env); };
  // Every probe of a Runtime's program runs in the boundary's read-only
  // form of this host.
  launch->probeWrap = enforce::HostProbeWrap();
  RuntimeServices rt;
  rt.launch = std::move(launch);
  // The agent record's inventory: each row's readiness, and whether its
  // kind carries the tool server.
  rt.contract.readiness = [](const runtimes::ReadinessInput& in) {
    selection::ReadinessFacts f;
    f.UserSupplied = in.userSupplied;
    f.Protocol = in.protocol;
    f.Health = in.probe;
    f.Auth = in.auth;
    f.HealthTest = in.health;
    f.ToolChannel = in.toolChannel;
    const selection::ReadinessVerdict v = selection::RuntimeReadinessOf(f);
    return runtimes::ReadinessVerdict{v.State, v.Why};
  };
  rt.contract.toolChannelSupported = [](std::string_view kind) { return toolchannel::ToolChannelSupported(kind); };
  rt.contract.probeWrap = rt.launch->probeWrap;
  return rt;
}
