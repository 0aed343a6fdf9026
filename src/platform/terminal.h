// Whether a standard stream is a terminal, and one that shows colour
// sequences.
#pragma once

namespace platform {

enum class StdStream { kIn, kOut, kErr };

// Whether the stream is a terminal (Windows: a console).
bool StreamIsTerminal(StdStream stream);

// POSIX: the stream is a terminal. Windows: it is a console, switched to
// processing colour sequences when it was not (false when it cannot be).
bool TerminalShowsStyles(StdStream stream);

}  // namespace platform
