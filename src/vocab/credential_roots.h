// Whether a path, in its canonical form, lies in a credential deny root.
#pragma once

#include <string_view>

namespace vocab {

// The path equals or lies under one of the read-deny roots.
bool UnderCredentialDenyRoot(std::string_view path);
// The same against the write-deny roots (which also hold the roots that stay
// readable).
bool UnderCredentialWriteDenyRoot(std::string_view path);

// What a command may never read, beyond the read-deny roots: the files of
// the roots that stay readable to the programs that need them (the docker
// client's config), host keys, the environment, memory and command line of
// processes under /proc, and .env files wherever they lie. `canonical` is a
// canonical path.
bool IsCredentialPath(std::string_view canonical);
// A folder that holds such a path below it (or is one): reading it
// recursively reads the credential too.
bool HoldsCredentials(std::string_view canonical_dir);

}  // namespace vocab
