/*
 * Closes C runtime descriptors and writes whole buffers to them, returning 0 or an errno value
 * from WriteAll.
 */
#include "platform/fd.h"

#include <errno.h>
#include <io.h>

#include <algorithm>
#include <climits>

namespace platform {

int Fd::Close() {
  if (fd_ < 0) return 0;
  const int rc = ::_close(fd_);
  fd_ = -1;
  return rc;
}

int WriteAll(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // _write returns an int, so a chunk may not exceed INT_MAX.
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(data.size() - off, INT_MAX));
    const int n = ::_write(fd, data.data() + off, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this a write that makes no progress would loop forever.
    if (n == 0) return EIO;
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace platform
