/*
 * Closes an owned descriptor at most once, and writes a whole buffer across short or interrupted
 * writes.
 */
#include "platform/fd.h"

#include <errno.h>
#include <unistd.h>

namespace platform {

int Fd::Close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  // Cleared even when close fails, since the number may already belong to another file.
  fd_ = -1;
  return rc;
}

int WriteAll(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace platform
