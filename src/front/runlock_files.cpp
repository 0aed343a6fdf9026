// Exclusive creation and guarded removal of run lock files on POSIX hosts.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>

#include "base/atomic_file.h"
#include "front/runlock.h"

namespace front::runlock {
namespace {

namespace fs = std::filesystem;

base::Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "write");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error ExistsError(const std::string& path) {
  return base::Error::New("open " + path + ": file exists", "exists");
}

// O_CREAT|O_EXCL then write: the plain form, for file systems without hard
// links. A lock whose record could not be written whole (a full disk) is
// not taken: it is removed again, and the failure returned.
base::Error CreateByOpen(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return ExistsError(path);
    return base::Error::FromErrno(errno, "open " + path);
  }
  ::fchmod(fd, 0600);
  base::Error werr = WriteAll(fd, bytes);
  if (::close(fd) != 0 && !werr) werr = base::Error::FromErrno(errno, "close " + path);
  if (werr) {
    // What stands there now is this lock, cut short: nobody takes over a
    // lock that young, and a removal checks the bytes first.
    auto seen = base::ReadStateFile(path);
    if (seen.ok() && seen->size() <= bytes.size() && bytes.substr(0, seen->size()) == *seen) {
      RemoveIfUnchanged(path, *seen);
    }
    return werr.Wrap(path);
  }
  return {};
}

// Holds an exclusive advisory lock on the lock folder while alive.
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

base::Error CreateExclusive(const std::string& lock_path, std::string_view bytes) {
  // Write the record to a private file first, then hard-link it to the lock
  // name: link() fails when the name exists, so the lock appears complete or
  // not at all.
  std::random_device rd;
  std::string tmp = lock_path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return CreateByOpen(lock_path, bytes);
  ::fchmod(fd, 0600);
  base::Error werr = WriteAll(fd, bytes);
  if (::close(fd) != 0 && !werr) werr = base::Error::FromErrno(errno, "close " + tmp);
  if (werr) {
    // The record cannot be written (a full disk): no lock is taken.
    ::unlink(tmp.c_str());
    return werr.Wrap(lock_path);
  }
  int rc = ::link(tmp.c_str(), lock_path.c_str());
  int link_errno = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return {};
  if (link_errno == EEXIST) return ExistsError(lock_path);
  if (link_errno == EPERM || link_errno == ENOTSUP || link_errno == EXDEV || link_errno == EMLINK ||
      link_errno == ENOSYS) {
    return CreateByOpen(lock_path, bytes);
  }
  return base::Error::FromErrno(link_errno, "open " + lock_path);
}

bool RemoveIfUnchanged(const std::string& lock_path, std::string_view expected) {
  FolderLock guard(fs::path(lock_path).parent_path().string());
  auto now = base::ReadStateFile(lock_path);
  if (!now.ok() || *now != expected) return false;
  return ::unlink(lock_path.c_str()) == 0;
}

}  // namespace front::runlock
