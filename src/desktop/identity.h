// Who this program is: the identity record of /api/version and of the
// `version` word, built from the build stamps it shares with `vantrel`.
#pragma once

#include <string>

#include "base/build_info.h"
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace desktop {

// A stamp that names no release: "dev", and "unknown" (a build made
// outside a checkout). Such a build cannot be compared with another.
bool IsDevelopmentStamp(const std::string& stamp);

// The compiler that built the program, e.g. "gcc 12.2.0".
std::string ToolchainVersion();
// "<os>/<arch>", e.g. "linux/amd64".
std::string PlatformWord();

// {product, version, build, commit, official, toolchain, platform}.
base::Json IdentityRecord(const base::BuildStamps& stamps);
// "marrowbay-desktop <version> (build <build>, commit <commit>) <platform> <toolchain>\n".
std::string IdentityLine(const base::BuildStamps& stamps);

}  // namespace desktop
