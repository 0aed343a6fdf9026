/*
 * Copies file content inside the kernel, without passing it through a user buffer. CloneContent
 * shares the whole content at once, while CopyRange moves one stretch per call and is meant to be
 * called repeatedly. Both mark errors with the kind "unsupported" when the system or file system
 * cannot do it, so a caller can tell that from a real I/O failure.
 */
#include "platform/file_copy.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#if defined(__linux__)
#include <linux/fs.h>
#endif

#include "platform/posix/sys_error.h"

namespace platform {
namespace {

int Desc(const File& f) { return static_cast<int>(f.native()); }

// The errors that say the system or the file system cannot do it at all.
bool Unsupported(int err) {
  // EXDEV, for example, means that the two files lie on different file systems.
  return err == EOPNOTSUPP || err == ENOTTY || err == EINVAL || err == EXDEV || err == ENOSYS;
}

}  // namespace

base::Error CloneContent(const File& src, File& dst) {
#if defined(__linux__) && defined(FICLONE)
  if (::ioctl(Desc(dst), FICLONE, Desc(src)) == 0) return {};
  // Saved first, because building the message may change errno.
  const int err = errno;
  return base::Error::FromErrno(err, "clone " + src.path(), Unsupported(err) ? "unsupported" : "");
#else
  return base::Error::New("clone " + src.path() + ": not available on this system", "unsupported");
#endif
}

// Reads from *offset and leaves the position of src alone, but writes at the current position of
// dst and advances it. The result may be less than n, and 0 means the source has no more data at
// that offset. On failure *offset keeps its value.
base::Result<std::size_t> CopyRange(File& src, std::int64_t* offset, File& dst, std::size_t n) {
#if defined(__linux__)
  for (;;) {
    off_t off = static_cast<off_t>(*offset);
    const ssize_t got = ::copy_file_range(Desc(src), &off, Desc(dst), nullptr, n, 0);
    if (got >= 0) {
      *offset = static_cast<std::int64_t>(off);
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) continue;
    const int err = errno;
    return base::Error::FromErrno(err, "copy " + src.path(), Unsupported(err) ? "unsupported" : "");
  }
#else
  return base::Error::New("copy " + src.path() + ": not available on this system", "unsupported");
#endif
}

base::Result<std::string> PathOfOpenFile(const File& file) {
  if (!file.ok()) return base::Error::New("文件没有打开");
  // Descriptor 7 gives "/proc/self/fd/7", a name that works only in this process and while the
  // file stays open.
  return "/proc/self/fd/" + std::to_string(file.native());
}

}  // namespace platform
