// This process's standard streams, for a program that speaks a protocol
// over them, and the settings such a program makes at its start, before
// any thread runs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file.h"

namespace platform {

// Standard input as an open file (closed when dropped).
File TakeStdin();

// Writes all of `text` to standard error, unbuffered (a failed write is
// dropped: there is nowhere left to report it).
void WriteToStderr(std::string_view text);
// The same for standard output.
void WriteToStdout(std::string_view text);

// Takes standard output for a protocol: a file of its own on what standard
// output was (children do not inherit it), while standard output itself is
// pointed at standard error from then on, so that whatever else this
// process or the programs it starts print goes there.
base::Result<File> TakeStdoutForProtocol();

// A write to a pipe whose reader is gone fails with an error instead of
// ending the process (POSIX: SIGPIPE is ignored; programs started later get
// the default back). Windows: such a write is an error already.
void IgnoreBrokenPipe();

// Sets a variable of this process's environment. Only at the start, before
// any thread runs: other threads read the environment unguarded.
base::Error SetEnvBeforeThreads(const std::string& name, const std::string& value);
// Removes a variable from this process's environment (none set is no
// error). Only before any thread runs, as above.
base::Error UnsetEnvBeforeThreads(const std::string& name);

// Empties this process's environment (programs started later get only what
// is set after it). Likewise only before any thread runs.
base::Error ClearEnvBeforeThreads();

}  // namespace platform
