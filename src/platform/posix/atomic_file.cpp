#include "platform/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace platform {
namespace {

// "<op> <path>: <system text>", the form every file error of ours takes.
base::Error PathError(const char* op, const std::string& path, int err) {
  return base::Error::FromErrno(err, std::string(op) + " " + path);
}

// Reads what is left of `fd` and closes it.
base::Result<std::string> ReadAndClose(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

base::Error RenameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    return base::Error::FromErrno(err, "rename " + from + " " + to);
  }
  return {};
}

base::Error SyncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  base::Error err;
  if (::fsync(fd) != 0) err = PathError("sync", dir, errno);
  ::close(fd);
  return err;
}

base::Error MkdirAll(const std::string& path, int mode) {
  if (path.empty()) return base::Error::FromErrno(ENOENT, "mkdir " + path);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // Create the parent first; trailing separators are not part of the name.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    base::Error perr = MkdirAll(trimmed.substr(0, slash), mode);
    if (perr) return perr;
  }
  if (::mkdir(trimmed.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, err);
  }
  // The umask may have narrowed the mode; new folders get exactly `mode`.
  if (::chmod(trimmed.c_str(), static_cast<mode_t>(mode)) != 0) return PathError("chmod", path, errno);
  return {};
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  return ReadAndClose(fd, path);
}

}  // namespace platform
