// The runs' own temporary folders (vtrl-run-* under a parent, mode 0700):
// a confined Runtime run gets one as its TMPDIR, TMP and TEMP, and the
// exec gate names it to the shims and the tool server as the run's
// temporary folder.
#pragma once

#include <string>

namespace enforce {

// A fresh folder under `parent` (0700), or empty with errno.
std::string TakeRunTemp(const std::string& parent);
// Makes the folder the next TakeRunTemp under `parent` takes, unless one is
// there (making a folder costs more than the rest of a boundary wrap).
void MakeRunTempAhead(const std::string& parent);
// Removes a run's folder with what was left in it (errors ignored).
void DropRunTemp(const std::string& tmp);

}  // namespace enforce
