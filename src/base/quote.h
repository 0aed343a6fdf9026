// Double-quoted text with backslash escapes, byte-compatible with the %q verb
// of the formatting rules our stored and printed texts follow.
#pragma once

#include <string>
#include <string_view>

namespace base {

// "%q": double quotes; \" and \\; \a \b \f \n \r \t \v; \xNN (lower-case hex)
// for each invalid UTF-8 byte and for other unprintable bytes below 0x80;
// \uNNNN / \UNNNNNNNN for other unprintable runes; printable Unicode
// (letters, marks, numbers, punctuation, symbols and the ASCII space) kept as
// it is. Other spaces such as U+00A0 and U+3000, format characters (U+200B,
// U+FEFF) and unassigned code points are unprintable.
std::string Quote(std::string_view s);

// Replaces control characters (C0, DEL, C1) of text that came from outside
// (a lock file, the gateway, another process) before it reaches a terminal.
// Tabs are kept; every other control character (newlines included) becomes
// a visible escape: \a \b \f \n \r \v, "\x1b" for the other C0 characters,
// DEL and invalid UTF-8 bytes, "\u009b" for C1 characters. Everything else,
// backslashes included, is kept as it is.
std::string NeutralizeControls(std::string_view s);

// An argument as one literal POSIX shell word: plain words as they are,
// anything holding blanks, quotes, "#", ";", "$" or other shell syntax in
// single quotes (a quote inside written '\\'').
std::string ShellWord(std::string_view w);

}  // namespace base
