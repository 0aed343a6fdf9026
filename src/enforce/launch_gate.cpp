/*
 * Lets the launcher query its type-erased gate by casting the pointer back to ExecGate inside two
 * installed callbacks.
 */
#include "enforce/launch_gate.h"

#include "runtimes/launch.h"

namespace enforce {

void InstallLaunchGateServices() {
  runtimes::LaunchServices s = runtimes::GetLaunchServices();
  // The cast is unchecked, so the pointer must hold an ExecGate; null counts as inactive.
  s.execGateActive = [](const std::shared_ptr<const void>& g) {
    return g && static_cast<const ExecGate*>(g.get())->Built();
  };
  // With no gate, the environment passes through unchanged.
  s.execGateEnv = [](const std::shared_ptr<const void>& g, const std::vector<std::string>& env) {
    return g ? static_cast<const ExecGate*>(g.get())->Env(env) : env;
  };
  runtimes::SetLaunchServices(std::move(s));
}

}  // namespace enforce
