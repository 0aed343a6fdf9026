// The POSIX pieces of a start that other forms of start share with it.
#pragma once

#include <memory>

#include "platform/process.h"

namespace platform {

// A PipeEnd that owns the descriptor `fd` (its writes never raise SIGPIPE).
std::unique_ptr<PipeEnd> AdoptPipeEnd(int fd);

// The exit status of a wait status as waitpid gives it.
ExitStatus ExitStatusOfWait(int wait_status);

}  // namespace platform
