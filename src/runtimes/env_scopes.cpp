/*
 * Ties the lookup to std::getenv and the platform registry, and walks the process, user and
 * machine scopes in that order.
 */
#include "runtimes/env_scopes.h"

#include <cstdlib>

namespace runtimes {

EnvScopes HostEnvScopes() {
  EnvScopes s;
  s.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // A std::string cannot be built from a null pointer, so an unset name must return first.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  s.regString = [](platform::RegistryRoot root, std::string_view key, std::string_view value) {
    return platform::RegistryString(root, key, value);
  };
  return s;
}

EnvLookup PlatformEnvLookup(const std::string& name, const EnvScopes& scopes) {
  if (name.empty()) return {};
  if (scopes.getenv) {
    auto v = scopes.getenv(name);
    if (v && !v->empty()) return {*v, "process"};
  }
  // Either function may be left empty, which skips its scopes; calling an empty std::function
  // would throw.
  if (scopes.regString) {
    auto u = scopes.regString(platform::RegistryRoot::kCurrentUser, platform::kUserEnvironmentKey, name);
    if (u.ok() && !u->empty()) return {*u, "user_env"};
    auto m = scopes.regString(platform::RegistryRoot::kLocalMachine, platform::kMachineEnvironmentKey, name);
    if (m.ok() && !m->empty()) return {*m, "machine_env"};
  }
  return {};
}

}  // namespace runtimes
