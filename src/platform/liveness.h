// Whether a process id still names the process it named before: the start
// identity ties a pid to one particular process, so a reused pid (or, on
// Linux, a reboot) is never taken for the process that held it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/process.h"

namespace platform {

// The start identity of a running process, or empty when it cannot be read
// (no such process, no access). Linux: "<start ticks>@<boot id>" from field
// 22 of /proc/<pid>/stat and /proc/sys/kernel/random/boot_id. Windows: the
// creation time in nanoseconds since 1970-01-01 UTC, as decimal text.
std::string ProcessStartIdentity(Pid pid);

struct Liveness {
  bool alive = false;
  std::string detail;  // a sentence for people saying why
};

// Whether a process with this id runs. Doubt counts as alive (a process that
// exists but may not be queried); an exited process (also a zombie not yet
// reaped), a pid nobody holds and pid < 1 count as not alive.
Liveness ProcessLiveness(Pid pid);
bool ProcessAlive(Pid pid);

// Windows: how a failed open of a process by id is judged. `win_error` is
// the system's error number (0 = the open did not fail), `text` its text.
// Access denied (5) counts as alive, invalid parameter (87, Windows' answer
// for a pid that names no process) and everything else as gone.
Liveness ClassifyOpenProcessFailure(std::uint32_t win_error, const std::string& text);

// Whether `pid` still runs and is the process whose identity was recorded.
// An empty identity never matches.
bool SameProcess(Pid pid, const std::string& identity);

// The CPU time (user + kernel) the process has used, in 100-nanosecond
// units; none when it cannot be read. Only equality of two readings is
// meaningful across platforms.
std::optional<std::uint64_t> ProcessCpuTime(Pid pid);

}  // namespace platform
