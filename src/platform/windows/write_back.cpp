/*
 * Goes through the 26 possible drive letters and flushes each fixed volume through a handle on the
 * volume itself. The first one that cannot be opened or flushed ends the walk with an error naming
 * its drive, so the letters after it stay unflushed.
 */
#include "platform/write_back.h"

#include <string>

#include "platform/windows/wide.h"

namespace platform {

base::Error WriteBackAll() {
  const DWORD drives = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if ((drives & (1u << i)) == 0) continue;
    const wchar_t letter = static_cast<wchar_t>(L'A' + i);
    const std::wstring root = std::wstring(1, letter) + L":\\";
    if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED) continue;
    const std::wstring volume = L"\\\\.\\" + std::wstring(1, letter) + L":";
    HANDLE h = CreateFileW(volume.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    const std::string name = std::string(1, static_cast<char>('A' + i)) + ":";
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      return win::Error(code, "open volume " + name, code == ERROR_ACCESS_DENIED ? "permission" : "");
    }
    const bool ok = FlushFileBuffers(h);
    // Read before CloseHandle, which may replace the thread's last error; used only when the flush
    // failed.
    const DWORD code = GetLastError();
    CloseHandle(h);
    if (!ok) return win::Error(code, "flush volume " + name, code == ERROR_INVALID_FUNCTION ? "unsupported" : "");
  }
  return {};
}

}  // namespace platform
