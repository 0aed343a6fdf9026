// The host's operating-system facts, and the same facts for a named system so
// that rules written for another system can be exercised on this one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class Os { kLinux, kWindows, kDarwin };

// "linux", "windows", "darwin".
std::string_view OsWord(Os os);
// Unknown words map to kLinux.
Os OsFromWord(std::string_view word);
Os HostOs();
std::string_view HostOsWord();
// "amd64", "arm64", "386", "arm" ...
std::string_view HostArchWord();

// ';' on Windows, ':' elsewhere.
char PathListSeparator(Os os);
// '\\' on Windows, '/' elsewhere.
char PathSeparator(Os os);
// The characters that end a folder's name: "/" and "\\" on Windows, "/"
// elsewhere.
std::string_view PathSeparators(Os os);
// Executable suffixes tried when looking a command up: on Windows the
// entries of `pathext` (";"-separated, lower-cased; ".com;.exe;.bat;.cmd"
// when empty); elsewhere a single empty suffix.
std::vector<std::string> ExecutableSuffixes(Os os, std::string_view pathext = {});
// Whether file names compare case-insensitively (Windows, macOS).
bool CaseInsensitivePaths(Os os);

}  // namespace platform
