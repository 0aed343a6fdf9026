/*
 * Hashes a file with SHA-256 in blocks of 1 MiB, so memory use stays the same whatever the file's
 * size.
 */
#include "platform/file_hash.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <memory>

#include "base/hash.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

constexpr std::size_t kFileBlock = 1 << 20;

}  // namespace

base::Result<std::string> Sha256File(const std::string& path) {
  // Binary mode matters: text mode would turn CR LF into LF and change the digest.
  int fd = ::_wopen(win::Wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT | _O_SEQUENTIAL);
  if (fd < 0) return base::Error::FromErrno(errno, "open " + path);
  std::unique_ptr<char[]> buf(new char[kFileBlock]);
  base::Sha256 h;
  for (;;) {
    const int got = ::_read(fd, buf.get(), static_cast<unsigned>(kFileBlock));
    if (got == 0) break;
    if (got < 0) {
      // _close may overwrite errno, so the code of the failed read is kept first.
      const int err = errno;
      ::_close(fd);
      return base::Error::FromErrno(err, "read " + path);
    }
    h.Update(std::string_view(buf.get(), static_cast<std::size_t>(got)));
  }
  ::_close(fd);
  return h.HexDigest();
}

}  // namespace platform
