// The open(2) flags of each way File opens a file (close-on-exec and the
// no-follow flag are added by the caller). No open waits on a pipe or a
// device: a FIFO planted where a file was expected gives an error at once.
#pragma once

#include <fcntl.h>

#include "platform/file.h"

namespace platform::posix {

inline int OpenFlags(OpenMode how) {
  constexpr int kNoWait = O_NONBLOCK | O_NOCTTY;
  switch (how) {
    case OpenMode::kRead: return O_RDONLY | kNoWait;
    case OpenMode::kWrite: return O_WRONLY | kNoWait;
    case OpenMode::kTruncate: return O_WRONLY | O_CREAT | O_TRUNC | kNoWait;
    case OpenMode::kAppend: return O_WRONLY | O_CREAT | O_APPEND | kNoWait;
    case OpenMode::kCreateNew: return O_WRONLY | O_CREAT | O_EXCL | kNoWait;
    case OpenMode::kReadWrite: return O_RDWR | O_CREAT | kNoWait;
    case OpenMode::kAppendExisting: return O_WRONLY | O_APPEND | kNoWait;
  }
  return O_RDONLY | kNoWait;
}

}  // namespace platform::posix
