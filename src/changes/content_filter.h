// Paths that are never the user's content in a change set or a scan: our own
// bookkeeping folder at the workspace root and version-control internals.
#pragma once

#include <string_view>

namespace changes {

// The bookkeeping folder we keep at the workspace root.
inline constexpr std::string_view kBookkeepingDir = ".marrowbay";

// ".marrowbay" or anything below it, at the workspace root only.
bool IsOurBookkeeping(std::string_view rel);
// A ".git", ".svn" or ".hg" part at any depth (exact case).
bool IsVCSInternal(std::string_view rel);
bool NotUserContent(std::string_view rel);

}  // namespace changes
