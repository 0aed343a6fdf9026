#include "wire_provision.h"

#include "provision/runtime_installs.h"
#include "provision/toolchain_roots.h"
#include "runtimes/install_specs.h"
#include "runtimes/launch.h"

void WireProvision() {
  runtimes::SetRuntimeInstallRecipeLookup([](std::string_view kind) -> std::optional<runtimes::RuntimeInstallRecipe> {
    auto row = provision::RuntimeInstallFor(kind);
    if (!row) return std::nullopt;
    return runtimes::RuntimeInstallRecipe{row->NPMPackage, row->Why};
  });
  runtimes::LaunchServices svc = runtimes::GetLaunchServices();
  svc.applyToolchainEnv = [](const std::vector<std::string>& env) { return provision::ApplyToolchainEnv(env); };
  runtimes::SetLaunchServices(std::move(svc));
}
