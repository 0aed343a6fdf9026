// An exclusive advisory lock held for the life of the object, serialising
// read-modify-write of shared files between processes: on a lock file, or
// on a folder itself (a check of its entries and a removal done as one
// step). The system drops it when the process ends, however it ends.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/file.h"

namespace platform {

enum class LockOn {
  kLockFile,  // the path is a lock file, made (mode 0600) when missing
  // The path is a folder. Windows, where a folder cannot be locked: a
  // named mutex of the log-on session, named by the folder's full path.
  kFolder,
};

class FileLock {
 public:
  // Locks `path`; waits while another holder has it.
  explicit FileLock(const std::string& path, LockOn on = LockOn::kLockFile);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // No error when the lock is held.
  const base::Error& error() const { return err_; }

 private:
  base::Error err_;
#ifdef _WIN32
  void* handle_ = nullptr;
  bool mutex_ = false;
#else
  int fd_ = -1;
#endif
};

// Takes an exclusive lock on the open file `file` without waiting: true
// when taken, false while another open file holds it (also one of this
// process). The lock goes when the file is closed.
base::Result<bool> TryLockFile(const File& file);

}  // namespace platform
