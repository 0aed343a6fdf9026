/*
 * Takes an exclusive lock between processes, either on a named mutex derived from a folder's path
 * or on the whole byte range of a lock file. The FileLock constructor blocks until it holds the
 * lock; on failure handle_ is null and err_ has the reason. The destructor gives the lock back.
 * TryLockFile asks just once, on a file its caller has already opened.
 */
#include "platform/file_lock.h"

#include <cstdint>

#include "platform/windows/wide.h"

namespace platform {

namespace {

// The mutex name of a folder: its full path, case folded, hashed (a mutex
// name may hold no backslash).
std::wstring FolderMutexName(const std::string& dir) {
  std::wstring full(MAX_PATH, L'\0');
  std::wstring wide = win::Wide(dir);
  DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  // On success n leaves out the closing null and is below the buffer size; a larger n is the size
  // needed, null included.
  if (n > full.size()) {
    full.resize(n);
    n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  }
  full.resize(n == 0 ? 0 : n);
  if (full.empty()) full = wide;
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (wchar_t c : full) {
    // Different spellings of one folder must give one name: C:/Data and c:\data hash alike.
    const wchar_t lower = (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : (c == L'/' ? L'\\' : c);
    h = (h ^ static_cast<std::uint64_t>(lower)) * 1099511628211ULL;
  }
  wchar_t hex[17];
  // Digits are filled from the right, lowest four bits first, so the text has 16 digits with
  // leading zeros.
  for (int i = 15; i >= 0; --i, h >>= 4) hex[i] = L"0123456789abcdef"[h & 15];
  hex[16] = L'\0';
  return std::wstring(L"Local\\marrowbay-folder-lock-") + hex;
}

void* OpenLockedFolderMutex(const std::string& dir, base::Error* err) {
  HANDLE h = CreateMutexW(nullptr, FALSE, FolderMutexName(dir).c_str());
  if (h == nullptr) {
    *err = win::Error(GetLastError(), "lock " + dir);
    return nullptr;
  }
  const DWORD w = WaitForSingleObject(h, INFINITE);
  // WAIT_ABANDONED also gives ownership: the last owner ended without releasing the mutex.
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
    *err = win::Error(GetLastError(), "lock " + dir);
    CloseHandle(h);
    return nullptr;
  }
  return h;
}

void* OpenLockedFile(const std::string& lock_path, base::Error* err) {
  HANDLE h = CreateFileW(win::Wide(lock_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = win::Error(GetLastError(), "open " + lock_path);
    return nullptr;
  }
  OVERLAPPED ov{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) {
    *err = win::Error(GetLastError(), "lock " + lock_path);
    CloseHandle(h);
    return nullptr;
  }
  return h;
}

}  // namespace

FileLock::FileLock(const std::string& path, LockOn on) : mutex_(on == LockOn::kFolder) {
  handle_ = mutex_ ? OpenLockedFolderMutex(path, &err_) : OpenLockedFile(path, &err_);
}

// A mutex belongs to the thread that took it, so a folder lock must be destroyed on the thread
// that built it.
FileLock::~FileLock() {
  if (handle_ == nullptr) return;
  // A mutex is released by its owner; a file's lock goes with its handle.
  if (mutex_) ReleaseMutex(static_cast<HANDLE>(handle_));
  CloseHandle(static_cast<HANDLE>(handle_));
}

base::Result<bool> TryLockFile(const File& file) {
  OVERLAPPED ov{};
  if (LockFileEx(reinterpret_cast<HANDLE>(file.native()), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                 MAXDWORD, MAXDWORD, &ov)) {
    return true;
  }
  const DWORD e = GetLastError();
  // Someone else holding the lock is an answer, not an error.
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return false;
  return win::Error(e, "lock " + file.path());
}

}  // namespace platform
