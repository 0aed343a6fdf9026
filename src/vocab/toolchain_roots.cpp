/*
 * Builds the list of toolchain folders from a home folder and an environment reader passed in; the
 * form without arguments fills these in from the host.
 */
#include "vocab/toolchain_roots.h"

#include "vocab/scope.h"
#include "vocab/shell_segments.h"

namespace vocab {

std::vector<std::string> ManagedToolchainRootsForLookupFor(platform::Os os, const std::string& home,
                                                           const GetenvFn& getenv) {
  std::vector<std::string> out;
  // An empty getenv function and a blank variable both count as unset, so neither adds a root.
  auto env = [&](const char* name) { return getenv ? std::string(TrimBlank(getenv(name))) : std::string(); };
  std::string h = env("USERPROFILE");
  if (h.empty()) h = std::string(TrimBlank(home));
  if (!h.empty()) out.push_back(JoinForOS(os, {h, ".marrowbay", "toolchains"}));
  if (std::string local = env("LOCALAPPDATA"); !local.empty()) {
    out.push_back(JoinForOS(os, {local, "MarrowBay", "toolchains"}));
  }
  return out;
}

std::vector<std::string> ManagedToolchainRootsForLookup() {
  return ManagedToolchainRootsForLookupFor(platform::HostOs(), OsUserHome(), ProcessGetenv);
}

}  // namespace vocab
