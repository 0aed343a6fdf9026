/*
 * Removes empty folders and changes the attributes and times of paths through Win32 calls.
 * Permission bits come down to the owner's write bit, kept as the read-only attribute, while
 * numeric owner ids are refused as "unsupported".
 */
#include "platform/entry_ops.h"

#include "platform/windows/wide.h"

namespace platform {

base::Error RemoveEmptyDir(const std::string& path) {
  // RemoveDirectoryW removes a directory junction or symbolic link itself,
  // never what it points at.
  if (RemoveDirectoryW(win::Wide(path).c_str())) return {};
  // Read at once, since building the message could make calls that replace the last error.
  const DWORD code = GetLastError();
  return win::Error(code, "rmdir " + path, code == ERROR_DIR_NOT_EMPTY ? "not_empty" : "");
}

base::Error SetPathMode(const std::string& path, std::uint32_t mode) {
  const std::wstring w = win::Wide(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return win::Error(GetLastError(), "chmod " + path);
  // Only bit 0200 counts: 0644 clears the read-only attribute and 0444 sets it. The other
  // attributes stay as they were.
  DWORD next = (mode & 0200) ? (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) : (attrs | FILE_ATTRIBUTE_READONLY);
  // A file whose only attribute was read-only would end with 0, and FILE_ATTRIBUTE_NORMAL is how
  // Windows spells "no attributes".
  if (next == 0) next = FILE_ATTRIBUTE_NORMAL;
  if (next != attrs && !SetFileAttributesW(w.c_str(), next)) return win::Error(GetLastError(), "chmod " + path);
  return {};
}

base::Error SetPathOwner(const std::string&, std::uint32_t, std::uint32_t) {
  return base::Error::New("setting a file's owner by user and group id: not available on this system", "unsupported");
}

base::Error SetPathTimes(const std::string& path, std::int64_t access_ns, std::int64_t modify_ns, Follow follow) {
  // FILETIME counts 100 ns from 1601-01-01.
  constexpr std::int64_t kTicksTo1970 = 116444736000000000LL;
  auto file_time = [](std::int64_t ns) {
    // One tick is 100 ns, so 1,000,000,000 ns becomes 10,000,000 ticks past 1970 and anything
    // finer is dropped.
    const std::int64_t ticks = ns / 100 + kTicksTo1970;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xffffffffu);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
    return ft;
  };
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // folders too
  if (follow == Follow::kNoLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = CreateFileW(win::Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::Error(GetLastError(), "set times " + path);
  const FILETIME accessed = file_time(access_ns), modified = file_time(modify_ns);
  // The null argument leaves the creation time unchanged.
  const bool ok = SetFileTime(h, nullptr, &accessed, &modified);
  // Taken before CloseHandle, which could replace the error.
  const DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok) return win::Error(code, "set times " + path);
  return {};
}

std::uint32_t FileCreationMask() { return 0; }

}  // namespace platform
