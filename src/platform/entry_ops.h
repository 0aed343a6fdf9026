// Changes to a folder entry named by its path that File and its helpers
// leave out: removing an empty folder, and setting an entry's permission
// bits without opening it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace platform {

// Removes the folder `path` when it is empty; a folder that still holds
// something is left as it is (an error, kind "not_empty"). Never follows a
// link at its end.
base::Error RemoveEmptyDir(const std::string& path);

// Sets the permission bits of `path` exactly (no file-creation mask),
// following a link at its end. Windows: the entry's read-only attribute
// follows the owner's write bit; the other bits have no counterpart there.
base::Error SetPathMode(const std::string& path, std::uint32_t mode);

}  // namespace platform
