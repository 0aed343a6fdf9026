/*
 * Wraps POSIX descriptor and path calls, turning their failures into error values that carry the
 * errno, the name of the operation and the path. A File owns one descriptor in native_, where a
 * negative value means none. Moving hands the descriptor over, and Close or the destructor gives
 * it back to the system. Open and MakeTempFile yield such owners, while the other free functions
 * work on paths and leave no descriptor open.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/posix/entry_kind_posix.h"
#include "platform/posix/open_flags.h"
#include "platform/posix/stat_info.h"
#include "platform/posix/sys_error.h"

namespace platform {
namespace {

using posix::SysError;

FileInfo InfoOf(const struct stat& st) { return posix::InfoOfStat(st); }

int FdOf(std::intptr_t native) { return static_cast<int>(native); }

// The six random characters of a unique name, put in place of "XXXXXX".
std::string Template(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  // With dir "/tmp", prefix "a" and suffix ".txt" this gives "/tmp/aXXXXXX.txt". An empty dir gets
  // no slash, so the name stays relative to the working directory.
  std::string t = dir;
  if (!t.empty() && t.back() != '/') t += '/';
  t += prefix;
  t += "XXXXXX";
  t += suffix;
  return t;
}

}  // namespace

base::Result<FileInfo> StatPath(const std::string& path, Follow follow) {
  struct stat st {};
  // With kLinks the answer describes the target of a link; otherwise it describes the link itself,
  // so a dangling link still succeeds.
  const int rc = follow == Follow::kLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return SysError(errno, follow == Follow::kLinks ? "stat" : "lstat", path);
  return InfoOf(st);
}

File::~File() {
  // A destructor has nowhere to report a failed close; callers that need that result call Close
  // first.
  if (native_ >= 0) ::close(FdOf(native_));
}

// The source is set to -1 so that its destructor does not close the descriptor that now belongs
// here.
File::File(File&& o) noexcept : native_(o.native_), path_(std::move(o.path_)) { o.native_ = -1; }

File& File::operator=(File&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its dead number.
  if (this != &o) {
    if (native_ >= 0) ::close(FdOf(native_));
    native_ = o.native_;
    path_ = std::move(o.path_);
    o.native_ = -1;
  }
  return *this;
}

base::Result<File> File::Open(const std::string& path, OpenMode how, Follow follow, std::uint32_t mode) {
  // O_CLOEXEC is set in the open itself, so no other thread can fork and exec in between and leak
  // the descriptor.
  int flags = posix::OpenFlags(how) | O_CLOEXEC;
  // O_NOFOLLOW refuses a link only as the last component of the path; links in the folders above
  // are still followed.
  if (follow == Follow::kNoLinks) flags |= O_NOFOLLOW;
  // The mode matters only when the call creates the file, and the process umask then clears bits
  // from it.
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) return SysError(errno, "open", path);
  return File(fd, path);
}

bool File::ok() const { return native_ >= 0; }

// One successful read ends the loop, so the result may be less than n; 0 for a nonzero n means end
// of file. Only an interrupted call is repeated.
base::Result<std::size_t> File::Read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(FdOf(native_), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return SysError(errno, "read", path_);
  }
}

// pread takes its own offset and leaves the file position alone, so it does not disturb Read,
// Write or Seek.
base::Result<std::size_t> File::ReadAt(char* buf, std::size_t n, std::int64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(FdOf(native_), buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return SysError(errno, "read", path_);
  }
}

// Loops until all the data is handed to the kernel, since write may accept only part. For 10
// bytes, if the first call takes 4, the next starts at offset 4 with 6 left. After an error, an
// earlier part may already be in the file; empty data succeeds without a call.
base::Error File::Write(std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(FdOf(native_), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno and makes no progress, so it is reported as EIO instead of
    // looping forever.
    if (n <= 0) return SysError(n < 0 ? errno : EIO, "write", path_);
    off += static_cast<std::size_t>(n);
  }
  return {};
}

base::Error File::Sync() {
  if (::fsync(FdOf(native_)) != 0) return SysError(errno, "sync", path_);
  return {};
}

// Growing the file fills the new part with zeros; the file position does not move in either
// direction.
base::Error File::Truncate(std::int64_t size) {
  if (::ftruncate(FdOf(native_), static_cast<off_t>(size)) != 0) return SysError(errno, "truncate", path_);
  return {};
}

base::Error File::Seek(std::int64_t offset) {
  if (::lseek(FdOf(native_), static_cast<off_t>(offset), SEEK_SET) < 0) return SysError(errno, "seek", path_);
  return {};
}

base::Result<FileInfo> File::Info() const {
  struct stat st {};
  if (::fstat(FdOf(native_), &st) != 0) return SysError(errno, "stat", path_);
  return InfoOf(st);
}

base::Error File::SetMode(std::uint32_t mode) {
  if (::fchmod(FdOf(native_), static_cast<mode_t>(mode)) != 0) return SysError(errno, "chmod", path_);
  return {};
}

base::Error File::Close() {
  if (native_ < 0) return {};
  const int fd = FdOf(native_);
  // Cleared before the close, so that even a failed close is not repeated on a number the system
  // may already have given to another file. A second Close then returns success at once.
  native_ = -1;
  if (::close(fd) != 0) return SysError(errno, "close", path_);
  return {};
}

base::Result<File> MakeTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  std::string name = Template(dir, prefix, suffix);
  // mkostemps rewrites the six X characters in place, so name must be a writable buffer. The
  // suffix length tells it where they end: 4 for ".txt".
  const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return SysError(errno, "open", name);
  // By now name holds the path really created, which becomes the path of the File.
  return File::Adopt(fd, name);
}

base::Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix) {
  std::string name = Template(dir, prefix, {});
  // mkdtemp wants the X characters at the very end, hence the empty suffix. The folder is created
  // with mode 0700.
  if (::mkdtemp(name.data()) == nullptr) return SysError(errno, "mkdtemp", name);
  return name;
}

base::Error MakeDir(const std::string& path, std::uint32_t mode) {
  // Creates only the last component; a missing parent or an existing entry is an error.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return SysError(errno, "mkdir", path);
  return {};
}

base::Error MakeFifo(const std::string& path, std::uint32_t mode) {
  if (::mkfifo(path.c_str(), static_cast<mode_t>(mode)) != 0) return SysError(errno, "mkfifo", path);
  return {};
}

base::Error RemoveFile(const std::string& path) {
  // Unlinking a symbolic link removes the link and not its target.
  if (::unlink(path.c_str()) != 0) return SysError(errno, "remove", path);
  return {};
}

base::Error HardLink(const std::string& existing, const std::string& link_path) {
  if (::link(existing.c_str(), link_path.c_str()) != 0) return SysError(errno, "link " + existing, link_path);
  return {};
}

base::Result<std::string> RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result itself, so it must be released with free
  // after the copy. Every component of the path has to exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return SysError(errno, "realpath", path);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// readlink cuts a long target silently and adds no terminating zero. A result that fills the
// buffer may therefore be cut, so the buffer doubles, 256 to 512 and so on, until at least one
// byte stays unused.
base::Result<std::string> ReadLink(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return SysError(errno, "readlink", path);
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace platform
