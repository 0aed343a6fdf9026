// Whether a standard stream is a terminal that shows colour sequences.
#pragma once

namespace platform {

enum class StdStream { kOut, kErr };

// POSIX: the stream is a terminal. Windows: it is a console, switched to
// processing colour sequences when it was not (false when it cannot be).
bool TerminalShowsStyles(StdStream stream);

}  // namespace platform
