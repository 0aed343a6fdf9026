#include "platform/self_protect.h"

#include <cstdlib>

namespace platform {

// A process of the same user may open this one with full access; there is
// no per-process switch that keeps it out.
base::Error MakeUndumpable() {
  return base::Error::New("make the process non-dumpable: not available on this system", "unsupported");
}

std::optional<std::string> TakeEnvSecret(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  (void)::_putenv_s(name, "");
  return value;
}

// The command line lives in the process parameters the system keeps, not
// in the argument strings the program gets.
base::Error MaskFlagValue(int, char**, std::string_view) {
  return base::Error::New("hide a command-line value: not available on this system", "unsupported");
}

}  // namespace platform
