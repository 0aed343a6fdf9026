// Whether a standard stream is a terminal, and one that shows colour
// sequences.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

enum class StdStream { kIn, kOut, kErr };

// Whether the stream is a terminal (Windows: a console).
bool StreamIsTerminal(StdStream stream);

// POSIX: the stream is a terminal. Windows: it is a console, switched to
// processing colour sequences when it was not (false when it cannot be).
bool TerminalShowsStyles(StdStream stream);

// One line read from standard input without its line end. When standard
// input is a terminal the typed characters are not shown; otherwise the
// line is read as it comes (a program that pipes a secret in). Error at the
// end of input before a line.
base::Result<std::string> ReadSecretLine();

}  // namespace platform
