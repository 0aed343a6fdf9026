// Looking a variable up in the agent's own environment and, where the
// system keeps them (Windows registry), the lasting environments of the user
// and of the machine. Callers show only whether and where a value is set.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/registry_env.h"

namespace runtimes {

struct EnvLookup {
  std::string value;
  std::string source;  // "process", "user_env", "machine_env", or empty
};

// The sources of a lookup; tests put their own in place.
struct EnvScopes {
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::function<base::Result<std::string>(platform::RegistryRoot, std::string_view key, std::string_view value)>
      regString;
};
// The process environment and the platform's registry (absent elsewhere
// than Windows).
EnvScopes HostEnvScopes();

// The first scope with a non-empty value wins; a failed registry read counts
// as no value in that scope.
EnvLookup PlatformEnvLookup(const std::string& name, const EnvScopes& scopes = HostEnvScopes());

}  // namespace runtimes
