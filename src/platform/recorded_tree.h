// Stopping a process tree that this process did not start (or no longer
// holds): one recorded by an earlier run of the program, known only by its
// pid and the start identity written down when it was started. A pid is
// acted on only while it still names that very process, so a pid reused by
// an unrelated program is never touched.
#pragma once

#include <string>

#include "platform/process.h"

namespace platform {

enum class TreeSignal {
  kPolite,  // asks the tree to end (SIGTERM; taskkill /T)
  kForce,   // ends it (SIGKILL; taskkill /T /F)
};

// Signals the tree led by `pid` when `pid` is above 1, is not this process
// and still has the start identity `identity` (ProcessStartIdentity). Linux:
// the process, its process group (it leads one of its own) and every
// descendant by parent pid. Windows: taskkill with /T over the pid. True
// when the identity matched and the signal was sent.
bool SignalRecordedTree(Pid pid, const std::string& identity, TreeSignal sig);

}  // namespace platform
