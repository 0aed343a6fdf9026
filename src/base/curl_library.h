// libcurl is opened on the first HTTP exchange, not at program start.
#pragma once

#include <string>

namespace base {

// Why HTTP cannot be used (libcurl cannot be loaded, and the loader's
// reason), as one sentence; empty when libcurl is loaded. Loads it.
std::string CurlUnavailable();

}  // namespace base
