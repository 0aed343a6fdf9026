// The SHA-256 of a file's content.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// Streams the file in large blocks. Errors read "open <path>: <reason>" or
// "read <path>: <reason>" and keep the system error number.
base::Result<std::string> Sha256File(const std::string& path);

}  // namespace platform
