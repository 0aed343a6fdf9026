// The credential deny roots worked out once, for a caller that checks many
// paths against them (a long-running server whose home folder and
// configuration root do not change).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vocab {

// The canonical read-deny (`write`: write-deny) roots for the current home
// folder and configuration root.
std::vector<std::string> CanonicalCredentialRoots(bool write);
// Whether a canonical path equals one of `roots` or lies below one: with the
// roots above, the same answer as UnderCredentialDenyRoot (or
// UnderCredentialWriteDenyRoot) gives for the path it was made from.
bool UnderCanonicalRoots(std::string_view canonical, const std::vector<std::string>& roots);

}  // namespace vocab
