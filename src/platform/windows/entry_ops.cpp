#include "platform/entry_ops.h"

#include "platform/windows/wide.h"

namespace platform {

base::Error RemoveEmptyDir(const std::string& path) {
  // RemoveDirectoryW removes a directory junction or symbolic link itself,
  // never what it points at.
  if (RemoveDirectoryW(win::Wide(path).c_str())) return {};
  const DWORD code = GetLastError();
  return win::Error(code, "rmdir " + path, code == ERROR_DIR_NOT_EMPTY ? "not_empty" : "");
}

base::Error SetPathMode(const std::string& path, std::uint32_t mode) {
  const std::wstring w = win::Wide(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return win::Error(GetLastError(), "chmod " + path);
  DWORD next = (mode & 0200) ? (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) : (attrs | FILE_ATTRIBUTE_READONLY);
  if (next == 0) next = FILE_ATTRIBUTE_NORMAL;
  if (next != attrs && !SetFileAttributesW(w.c_str(), next)) return win::Error(GetLastError(), "chmod " + path);
  return {};
}

}  // namespace platform
