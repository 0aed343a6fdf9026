// Runtime kinds that the user declares in runtimes.json under the
// configuration root: each entry becomes a registry row, behind the
// built-in rows, served by the table-driven adapter.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "runtimes/descriptors.h"

namespace runtimes {

// Reads and checks runtimes.json in `folder`. An empty folder name or a
// missing file gives no rows. The first bad entry (no kind, a kind or alias
// of a built-in row, no spec.name) fails the whole file. The evidence of a
// user spec is never taken on trust: its verified flags are cleared.
base::Result<std::vector<RuntimeDescriptor>> LoadCustomRuntimes(const std::string& folder);

// Makes the registry the built-in rows followed by the user rows of
// `folder` (of several rows with one kind the first stays). On error the
// registry is left as it was.
base::Error RegisterCustomRuntimes(const std::string& folder);

}  // namespace runtimes
