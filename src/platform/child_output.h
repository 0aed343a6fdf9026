// A file this process holds open, handed to a child as its standard output
// or error: the child writes that very file, never one opened again by its
// name (which a link put in its place meanwhile could redirect).
#pragma once

#include <cstdint>

#include "platform/process.h"

namespace platform {

// `native` is the descriptor (POSIX) or HANDLE value (Windows) of a file
// opened for writing, for appending when `append`; it stays the caller's
// and must stay open until the child has started. POSIX: the child opens
// /dev/fd/<native>, the same open file. Windows: the child's stream is an
// inheritable duplicate of the handle, with the handle's own access.
Stdio OpenFileStdio(std::intptr_t native, bool append);

}  // namespace platform
