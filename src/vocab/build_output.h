// Whether a workspace-relative path lies in build output (dist, build,
// target, build-*, DerivedData* ...), which a build replaces by itself.
#pragma once

#include <span>
#include <string_view>

namespace vocab {

// Any segment equals a build-output name or starts with a build-output
// prefix, in exact case; backslashes count as separators.
bool IsBuildOutputRel(std::string_view rel);

// The build-output folder names ("dist", "build", ...) and name prefixes
// ("build-", "Build-", "DerivedData"), in their fixed order.
std::span<const std::string_view> BuildOutputNames();
std::span<const std::string_view> BuildOutputPrefixes();

}  // namespace vocab
