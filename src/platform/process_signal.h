// Sending a process one of the usual requests to stop, by its pid: for
// tests and tools that check how a program ends when asked.
#pragma once

#include "base/error.h"
#include "platform/process.h"

namespace platform {

enum class ProcessSignal {
  kInterrupt,  // as Ctrl-C at a terminal (SIGINT)
  kTerminate,  // the polite request to end (SIGTERM)
  kHangUp,     // the terminal went away (SIGHUP)
  kKill,       // ends it at once (SIGKILL)
};

// Sends `sig` to the process `pid` (pid < 1: kind "invalid"; no such
// process: kind "not_found"). Windows has no request a process can be sent
// by its pid but the forced end (TerminateProcess, exit code 1): the others
// fail with kind "unsupported".
base::Error SignalProcess(Pid pid, ProcessSignal sig);

// Sends `sig` to every process of the process group `group` (POSIX; a
// child of StartDirect with DirectOptions::own_group leads one). Windows
// has no such groups: kind "unsupported".
base::Error SignalProcessGroup(Pid group, ProcessSignal sig);

}  // namespace platform
