/*
 * Hashes a file of any length in constant memory: each block read goes straight into the running
 * digest, and the hex form is returned at end of file.
 */
#include "platform/file_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/hash.h"

namespace platform {
namespace {

// 1 << 20 is 1048576 bytes, allocated on the heap because it is large for a thread's stack.
constexpr std::size_t kFileBlock = 1 << 20;

}  // namespace

base::Result<std::string> Sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::FromErrno(errno, "open " + path);
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  std::unique_ptr<char[]> buf(new char[kFileBlock]);
  base::Sha256 h;
  for (;;) {
    ssize_t got = ::read(fd, buf.get(), kFileBlock);
    if (got == 0) break;
    if (got < 0) {
      // An interrupted read has consumed nothing, so repeating it neither skips nor doubles data
      // in the digest.
      if (errno == EINTR) continue;
      // Kept aside because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Error::FromErrno(err, "read " + path);
    }
    h.Update(std::string_view(buf.get(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  return h.HexDigest();
}

}  // namespace platform
