// The runs' own temporary folders (vtrl-run-* under a parent, mode 0700):
// a confined Runtime run gets one as its TMPDIR, TMP and TEMP, and the
// exec gate names it to the shims and the tool server as the run's
// temporary folder.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/file.h"

namespace enforce {

// A fresh folder under `parent` (0700).
base::Result<std::string> TakeRunTemp(const std::string& parent);
// Makes the folder the next TakeRunTemp under `parent` takes, unless one is
// there (making a folder costs more than the rest of a boundary wrap).
void MakeRunTempAhead(const std::string& parent);
// Removes a run's folder with what was left in it (errors ignored).
void DropRunTemp(const std::string& tmp);

// Whether an entry this process made for itself alone is still as made:
// this user's, with exactly the permission bits `mode`. On Windows, whose
// permission bits do not say who may open an entry, the bits are not
// compared.
bool StillOursAlone(const platform::FileInfo& info, std::uint32_t mode);

}  // namespace enforce
