// Copying an open file's content into another by the system's own means,
// without passing it through this process where the file system can, and a
// path by which another program can read a file this process holds open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/file.h"

namespace platform {

// Makes `dst` (open for writing, empty) a clone of all of `src`: both share
// their blocks until either is written (copy-on-write). Kind "unsupported"
// where the file system or the system cannot clone (the caller copies).
base::Error CloneContent(const File& src, File& dst);

// Copies up to `n` bytes of `src` from `*offset` (moved on by what was
// copied) to the current position of `dst`, inside the system; 0 at the end
// of `src`. Kind "unsupported" where the system has no such copy (the
// caller reads and writes).
base::Result<std::size_t> CopyRange(File& src, std::int64_t* offset, File& dst, std::size_t n);

// A path by which another program reads the very file `file` is open on,
// even if its name changed since (Linux: the process's descriptor link;
// Windows: the file's final path).
base::Result<std::string> PathOfOpenFile(const File& file);

}  // namespace platform
