// File names against the patterns of the shell's globbing.
#pragma once

#include <string_view>

namespace platform {

// Whether `name` matches `pattern` as the shell's globbing matches one
// name: `*` any run of characters, `?` one character, `[...]` one character
// of a class (ranges, "!" or "^" first negates), a backslash quotes the
// next character, and a leading "." of the name is matched only by a
// leading "." of the pattern. POSIX: the C library's own matcher; Windows,
// which has none of these rules, its own.
bool ShellPatternMatches(std::string_view pattern, std::string_view name);

// Whether the "/"-separated `path` matches `pattern` in the same way, but
// where no wildcard or class matches a "/" and a leading "." is nothing
// special.
bool PathPatternMatches(std::string_view pattern, std::string_view path);

// Whether any `text` matches `pattern` with none of those two rules: a
// wildcard or class matches a "/" as well, and a leading "." is nothing
// special.
bool TextPatternMatches(std::string_view pattern, std::string_view text);

}  // namespace platform
