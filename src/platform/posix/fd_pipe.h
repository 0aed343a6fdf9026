// The POSIX pieces of a start that other forms of start share with it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace platform {

// A PipeEnd that owns the descriptor `fd` (its writes never raise SIGPIPE).
std::unique_ptr<PipeEnd> AdoptPipeEnd(int fd);

// Opens the file a child's stream `i` (0 in, 1 out, 2 error) is bound to
// (a Stdio of kind kFile): read for 0, else written, truncated or appended
// to, made when missing. The descriptor is closed on exec; a missing file to
// read is kind "not_found".
base::Result<int> OpenStdioFile(int i, const Stdio& s);

// The program's file: a bare name is looked up in the PATH of `env`.
base::Result<std::string> ProgramPath(const std::string& program, const std::vector<std::string>& env);

// The exit status of a wait status as waitpid gives it.
ExitStatus ExitStatusOfWait(int wait_status);

}  // namespace platform
