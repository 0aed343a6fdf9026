// Double-quoted text with backslash escapes, byte-compatible with the %q verb
// of the formatting rules our stored and printed texts follow.
#pragma once

#include <string>
#include <string_view>

namespace base {

// "%q": double quotes; \" and \\; \a \b \f \n \r \t \v; \xNN for invalid
// UTF-8 bytes and unprintable bytes below 0x80; \uNNNN / \UNNNNNNNN for other
// unprintable runes; printable Unicode kept as it is.
std::string Quote(std::string_view s);

// Replaces control characters (C0, DEL, C1) of text that came from outside
// (a lock file, the gateway, another process) before it reaches a terminal.
// Tabs are kept; every other control character (newlines included) becomes
// a visible escape such as "\x1b".
std::string NeutralizeControls(std::string_view s);

}  // namespace base
