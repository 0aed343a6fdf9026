// This program's own arguments as UTF-8 text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The arguments the program was started with, its own name first, as UTF-8.
// POSIX: argv as given. Windows: the process's command line, converted from
// UTF-16 and split by SplitWindowsCommandLine: argv holds the same words in
// the ANSI code page, which cannot hold every name.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// A Windows command line split into arguments the way the C runtime splits
// it: the program's name ends at the first blank outside double quotes
// (quotes only group there); after it, 2n backslashes before a double quote
// give n backslashes and the quote opens or closes a quoted part, 2n+1 give
// n backslashes and a literal quote, other backslashes stand as they are,
// and two quotes inside a quoted part give one literal quote. The inverse
// of WindowsCommandLine (process.h).
std::vector<std::string> SplitWindowsCommandLine(std::string_view line);

}  // namespace platform
