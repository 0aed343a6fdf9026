// Random bytes from the system's cryptographic source, for names and
// tokens that others must not guess.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace platform {

// `n` random bytes (Linux: getrandom; Windows: the system's preferred
// generator).
base::Result<std::string> RandomBytes(std::size_t n);

}  // namespace platform
