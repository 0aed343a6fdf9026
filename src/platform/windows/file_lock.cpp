#include "platform/file_lock.h"

#include "platform/windows/wide.h"

namespace platform {

FileLock::FileLock(const std::string& lock_path) {
  HANDLE h = CreateFileW(win::Wide(lock_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err_ = win::Error(GetLastError(), "open " + lock_path);
    return;
  }
  OVERLAPPED ov{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) {
    err_ = win::Error(GetLastError(), "lock " + lock_path);
    CloseHandle(h);
    return;
  }
  handle_ = h;
}

FileLock::~FileLock() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));  // closing releases the lock
}

}  // namespace platform
