// The probes of a Runtime's program (its version, its login status, its
// help) read the settings the Runtime itself can rewrite from inside its
// boundary, so they run inside the boundary too, in its read-only form.
// The permission layer gives that form at start-up; RunProbeCommand starts
// every probe through it.
#pragma once

#include <functional>

#include "runtimes/launch.h"

namespace runtimes {

// The probe's command and its starter; an empty function leaves probes as
// they are (tests, and hosts without a boundary).
using ProbeWrapFn = std::function<SandboxWrap(const PreparedCommand& cmd)>;
void SetProbeWrap(ProbeWrapFn fn);
// `cmd` through the wrap set, else unchanged with no starter.
SandboxWrap WrapProbe(const PreparedCommand& cmd);

}  // namespace runtimes
