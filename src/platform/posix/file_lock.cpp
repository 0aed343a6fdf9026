/*
 * Takes exclusive advisory locks with flock, which hold back only those who also call flock.
 * FileLock waits in its constructor and keeps the lock for its lifetime; a failure leaves fd_ at
 * -1 and the reason in err_. TryLockFile instead locks a file the caller already has open and does
 * not wait.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

FileLock::FileLock(const std::string& path, LockOn on) {
  // A folder must already exist and is opened read-only; a lock file is created when absent, with
  // mode 0600, and a link in its place is refused.
  const int flags = on == LockOn::kFolder ? O_RDONLY | O_DIRECTORY | O_CLOEXEC
                                          : O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  fd_ = ::open(path.c_str(), flags, 0600);
  if (fd_ < 0) {
    err_ = base::Error::FromErrno(errno, "open " + path);
    return;
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    err_ = base::Error::FromErrno(errno, "lock " + path);
    ::close(fd_);
    // Keeps the destructor from closing the same number again.
    fd_ = -1;
    return;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the lock
}

base::Result<bool> TryLockFile(const File& file) {
  if (::flock(static_cast<int>(file.native()), LOCK_EX | LOCK_NB) == 0) return true;
  // Someone else holding the lock is an ordinary answer, not an error; an interrupted call also
  // counts as not locked.
  if (errno == EWOULDBLOCK || errno == EINTR) return false;
  return base::Error::FromErrno(errno, "lock " + file.path());
}

}  // namespace platform
