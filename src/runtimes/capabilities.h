// Capability facts: the base set every adapter starts from, the per-system
// `cancel` fact, and the declared sets of the built-in adapters.
#pragma once

#include "platform/os.h"
#include "runtimes/adapter.h"

namespace runtimes {

// The `cancel` fact of a system: stopping a running Runtime together with
// every process it started.
CapabilityFact PlatformCancelFact(platform::Os os);

// The fifteen platform-neutral facts (detect, version, capabilities, start,
// stop, health, execute, result, diff, session, stream, permission,
// approval, resume, logs) plus the `cancel` fact of `os`. A new map on every
// call.
CapabilitySet BaseCapabilities(platform::Os os = platform::HostOs());

// The declared sets of the built-in adapters: the base set with each
// adapter's eight own facts laid over it.
CapabilitySet ClaudeCapabilities(platform::Os os = platform::HostOs());
CapabilitySet CodexCapabilities(platform::Os os = platform::HostOs());
CapabilitySet GeminiCapabilities(platform::Os os = platform::HostOs());
CapabilitySet AgyCapabilities(platform::Os os = platform::HostOs());
CapabilitySet GenericCapabilities(platform::Os os = platform::HostOs());

}  // namespace runtimes
