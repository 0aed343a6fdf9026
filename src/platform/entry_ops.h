// Changes to a folder entry named by its path that File and its helpers
// leave out: removing an empty folder, and setting an entry's permission
// bits, owner or times without opening it; and the file-creation mask new
// entries' permission bits pass through.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/file.h"

namespace platform {

// Removes the folder `path` when it is empty; a folder that still holds
// something is left as it is (an error, kind "not_empty"). Never follows a
// link at its end.
base::Error RemoveEmptyDir(const std::string& path);

// Sets the permission bits of `path` exactly (no file-creation mask),
// following a link at its end. Windows: the entry's read-only attribute
// follows the owner's write bit; the other bits have no counterpart there.
base::Error SetPathMode(const std::string& path, std::uint32_t mode);

// Gives `path` the owning user `user_id` and group `group_id`, following a
// link at its end (changing the owner needs the right to). Windows, where
// owners are security identifiers: not available on this system (kind
// "unsupported").
base::Error SetPathOwner(const std::string& path, std::uint32_t user_id, std::uint32_t group_id);

// Sets the last access and last change of the content of `path`, in
// nanoseconds since 1970-01-01 UTC; with kNoLinks a link at its end gets
// them itself.
base::Error SetPathTimes(const std::string& path, std::int64_t access_ns, std::int64_t modify_ns,
                         Follow follow = Follow::kLinks);

// The permission bits this process's new files and folders do not get
// (POSIX: the umask, read without changing it where the system tells it).
// Windows: 0, as nothing is taken from a new file's bits there.
std::uint32_t FileCreationMask();

}  // namespace platform
