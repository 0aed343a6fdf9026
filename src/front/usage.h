// The program's name as invoked and the usage texts of init and pair (the
// usage of the whole program is printed from its command table, commands.h).
#pragma once

#include <string>
#include <string_view>

namespace front {

// The last path element of argv0 without a trailing ".exe" (then ".EXE");
// "vantrel" when that leaves "", "." or "/".
std::string ProgNameFrom(std::string_view argv0);
// Remembers the process's argv[0]; ProgName() answers from it ("vantrel"
// until it is set). Every message that tells the user what to type uses it.
void SetArgv0(std::string argv0);
std::string ProgName();

// Former program names that still work, with a notice.
bool IsLegacyProgramName(std::string_view name);
// The notice for a legacy name (with its line break), or "".
std::string LegacyNameNotice(std::string_view prog_name);

// The usage printed when `init` has no share link, and the synopsis line of
// `pair` (each ends with a line break).
std::string InitUsage(std::string_view name);
std::string PairUsage(std::string_view name);

}  // namespace front
