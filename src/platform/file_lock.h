// An exclusive advisory lock held on a lock file for the life of the object,
// serialising read-modify-write of a shared file between processes. The
// system drops it when the process ends, however it ends.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

class FileLock {
 public:
  // Opens (creating with mode 0600) and locks `lock_path`; waits while
  // another holder has it.
  explicit FileLock(const std::string& lock_path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // No error when the lock is held.
  const base::Error& error() const { return err_; }

 private:
  base::Error err_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// An exclusive lock on a folder itself, held for the life of the object,
// serialising changes of the folder's entries between processes (a check
// and a removal done as one step). Waits while another holder has it.
// POSIX: an advisory lock on the folder. Windows, where a folder cannot be
// locked: a named mutex of the log-on session, named by the folder's path.
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // No error when the lock is held.
  const base::Error& error() const { return err_; }

 private:
  base::Error err_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace platform
