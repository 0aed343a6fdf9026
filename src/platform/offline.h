// Taking this process off the network: for tests that run programs which
// must not reach anything beyond this machine.
#pragma once

#include "base/error.h"

namespace platform {

// From now on this process and what it starts reach no network but a
// loopback device that is down. Linux: a network namespace of its own,
// entered directly by root, otherwise through a user namespace that maps
// the user onto itself (call before any thread runs: a process with
// threads cannot enter one). Where that is refused, and on other systems
// (kind "unsupported"), an error.
base::Error LeaveNetwork();

}  // namespace platform
