// The folders that hold managed toolchains (one folder per toolchain, each
// with a bin folder inside), as the command lookup searches them.
#pragma once

#include <string>
#include <vector>

#include "platform/os.h"
#include "vocab/config_roots.h"

namespace vocab {

// The managed root (home/.marrowbay/toolchains; home is USERPROFILE when set,
// else the user's home folder), then the older root under LOCALAPPDATA
// (LOCALAPPDATA/MarrowBay/toolchains) when that variable is set. Existence
// is not checked.
std::vector<std::string> ManagedToolchainRootsForLookupFor(platform::Os os, const std::string& home,
                                                           const GetenvFn& getenv);
std::vector<std::string> ManagedToolchainRootsForLookup();

}  // namespace vocab
