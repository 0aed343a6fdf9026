// Before the executor starts, the project folder must answer: a folder that
// hangs (a network drive), cannot be read, was moved away or is a file would
// otherwise fail every task later in confusing ways, or hang the executor.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace executor {

struct WorkdirProbe {
  std::string path;
  std::string outcome;  // "ok", "missing", "denied", "not_dir", "timeout"
  std::chrono::nanoseconds took{0};
  base::Error error;  // none for "ok", "not_dir" and "timeout"
};

// MARROWBAY_WORKDIR_PROBE_TIMEOUT when it parses as a duration above zero,
// else 5 s. `value` is the variable's text.
std::chrono::nanoseconds WorkdirProbeTimeout(std::string_view value);

// Looks at the folder on a thread of its own, waiting at most `limit`; a
// probe that hangs is left behind.
WorkdirProbe ProbeWorkdir(const std::string& path, std::chrono::nanoseconds limit);

// The error for an outcome; none for "ok". `home` is the home folder
// (protected folders below it get the macOS advice), `prog` the program name.
base::Error WorkdirProbeError(const WorkdirProbe& p, std::string_view home, std::string_view prog);

// The label of the protected folder (Documents, Desktop, Downloads below the
// home folder) that the path is or lies in; empty otherwise.
std::string ProtectedFolderLabel(std::string_view path, std::string_view home);

// Probes `path` (a blank path is not probed) with the limit from the
// environment, and returns the error of its outcome.
base::Error EnsureWorkdirReachable(const std::string& path);

}  // namespace executor
