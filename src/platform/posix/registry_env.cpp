/*
 * Answers each registry lookup with an "unsupported" error naming the key path and value, so
 * callers need no platform check of their own.
 */
#include "platform/registry_env.h"

namespace platform {

base::Result<std::string> RegistryString(RegistryRoot, std::string_view key_path,
                                         std::string_view value_name) {
  return base::Error::New("registry value " + std::string(key_path) + "\\" + std::string(value_name) +
                              ": the registry is not available on this system",
                          "unsupported");
}

}  // namespace platform
