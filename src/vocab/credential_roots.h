// Whether a path, in its canonical form, lies in a credential deny root.
#pragma once

#include <string_view>

namespace vocab {

// The path equals or lies under one of the read-deny roots.
bool UnderCredentialDenyRoot(std::string_view path);
// The same against the write-deny roots (which also hold the roots that stay
// readable).
bool UnderCredentialWriteDenyRoot(std::string_view path);

}  // namespace vocab
