// Whether the outer OS boundary (AppContainer on Windows) is wanted and in
// force. The switch is off by default on Windows and on elsewhere; every
// reason for a boundary that is off ends with "（OS boundary: disabled）".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "enforce/sandbox_plan.h"
#include "platform/os.h"

namespace enforce {

// Reads one variable of the process environment ("" when unset).
using EnvLookup = std::function<std::string(const std::string&)>;

inline constexpr const char* kBoundaryOffMarker = "（OS boundary: disabled）";

// The switch: MARROWBAY_OS_BOUNDARY, and on Windows then
// MARROWBAY_WINDOWS_BOUNDARY; the child environment first (names without
// case), then `lookup`. On: 1/on/yes/true; off: 0/no/off/false; anything
// else is not set. Returns whether it is on and the reason when off.
std::pair<bool, std::string> OsBoundaryEnabledFor(platform::Os os, const std::vector<std::string>& child_env,
                                                  const EnvLookup& lookup);
// True only when the switch says on.
bool OsBoundaryExplicitlyOnFor(platform::Os os, const std::vector<std::string>& child_env, const EnvLookup& lookup);

// Whether the boundary is in force on a machine of `os`: the switch for
// that system, then the boundary implementation's availability (asked only
// when the switch is on).
std::pair<bool, std::string> OsBoundaryActiveFor(platform::Os os, const std::vector<std::string>& child_env,
                                                 const EnvLookup& lookup,
                                                 const BoundaryAvailabilityProbe& available = HostBoundaryAvailability);
// The same for this machine's system.
std::pair<bool, std::string> OsBoundaryActive(const std::vector<std::string>& child_env, const EnvLookup& lookup);

// The note the login probe prints when the boundary line says it is off;
// `has_starter` is whether a starter came with the line.
std::pair<std::string, bool> BoundaryOffProbeNote(const std::string& line, bool has_starter);

// Landlock network rules on this kernel (ABI 4 or later): whether they are
// there and why not.
std::pair<bool, std::string> LandlockNetAvailable();

}  // namespace enforce
