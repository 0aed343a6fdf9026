// Whether a workspace-relative path lies in build output (dist, build,
// target, build-*, DerivedData* ...), which a build replaces by itself.
#pragma once

#include <string_view>

namespace vocab {

// Any segment equals a build-output name or starts with a build-output
// prefix, in exact case; backslashes count as separators.
bool IsBuildOutputRel(std::string_view rel);

}  // namespace vocab
