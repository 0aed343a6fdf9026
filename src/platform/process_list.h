// Other processes of this user, looked at from outside: their argument lists
// and environments (to find build daemons a Runtime left running, say).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace platform {

struct ProcessView {
  Pid pid = 0;
  std::vector<std::string> argv;
  // NAME=VALUE entries as the process was started with them; empty when
  // they cannot be read.
  std::vector<std::string> env;
};

// The processes of this user whose command line holds `needle`. Linux: read
// from /proc (processes that end meanwhile are left out). Elsewhere an
// error of kind "unsupported": another process's environment cannot be
// read there.
base::Result<std::vector<ProcessView>> OwnProcessesWithCommandLine(std::string_view needle);

}  // namespace platform
