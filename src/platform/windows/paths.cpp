/*
 * Answers questions about the running process and its surroundings: its file, rights, host name
 * and the home, current and temporary folders. The system calls give UTF-16 text, which is
 * narrowed before it is returned. Most of the work is in buffer sizes: for several of these calls,
 * a result that does not fit is reported as a size with the closing null, while success gives a
 * length without it.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <vector>

#include "platform/windows/wide.h"

namespace platform {
namespace {

std::string StripLongPrefix(std::string p) {
  // `\\?\UNC\srv\share` becomes `\\srv\share`. This form must be tested first, since the shorter
  // prefix below matches it too.
  if (p.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + p.substr(8);
  if (p.rfind("\\\\?\\", 0) == 0) return p.substr(4);
  return p;
}

std::string EnvVar(const wchar_t* name) {
  // This first call only asks for the size; 0 stands for a variable that is not set, which becomes
  // an empty string.
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(name, buf.data(), n);
  buf.resize(n);
  return win::Narrow(buf);
}

bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

base::Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win::Error(GetLastError(), "GetModuleFileName");
    // A path that was cut short fills the buffer and gives n equal to its size, so only a smaller
    // n is a complete path.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // Resolve links through the file itself; keep the module path when that fails.
  win::Handle f(CreateFileW(buf.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (f.valid()) {
    std::wstring final_path(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(f.get(), final_path.data(),
                                        static_cast<DWORD>(final_path.size()), FILE_NAME_NORMALIZED);
    // Here n is the size needed, so one more try with a larger buffer is enough.
    if (n >= final_path.size()) {
      final_path.resize(n + 1);
      n = GetFinalPathNameByHandleW(f.get(), final_path.data(), static_cast<DWORD>(final_path.size()),
                                    FILE_NAME_NORMALIZED);
    }
    // Fails both for an error (0) and for a path that still does not fit; the module path is
    // returned then.
    if (n > 0 && n < final_path.size()) {
      final_path.resize(n);
      return StripLongPrefix(win::Narrow(final_path));
    }
  }
  return win::Narrow(buf);
}

Pid CurrentPid() { return static_cast<Pid>(GetCurrentProcessId()); }

// Windows names users by SID, not by number, so there is no id to give.
std::uint32_t CurrentUserId() { return 0; }

// What counts is whether the token is elevated: an administrator's ordinary, unelevated process
// gives false.
bool RunningAsSuperuser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

base::Result<std::string> HomeDir() {
  std::string home = EnvVar(L"USERPROFILE");
  if (!Blank(home)) return home;
  std::string drive = EnvVar(L"HOMEDRIVE"), path = EnvVar(L"HOMEPATH");
  // The two parts join without a separator: `C:` and `\Users\me` give `C:\Users\me`.
  if (!Blank(drive) && !Blank(path)) return drive + path;
  return base::Error::New("look up the home folder: %USERPROFILE% is not set", "not_found");
}

base::Result<std::string> HostName() {
  DWORD n = 0;
  // Expected to fail for lack of a buffer; it is called to get the needed size in n.
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);
  std::wstring buf(n + 1, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &n)) {
    return win::Error(GetLastError(), "GetComputerNameEx");
  }
  buf.resize(n);
  return win::Narrow(buf);
}

base::Result<std::string> CurrentDir() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return win::Error(GetLastError(), "GetCurrentDirectory");
  std::wstring buf(n, L'\0');
  n = GetCurrentDirectoryW(n, buf.data());
  // The first call counted the closing null and the second does not, so this drops it from the
  // string.
  buf.resize(n);
  return win::Narrow(buf);
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::string p = win::Narrow(std::wstring_view(buf, n));
  // `C:\Temp\` loses its last separator, but a drive root such as `C:\` keeps it, because `C:`
  // alone means the current folder on that drive.
  if (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return p;
}

std::string_view PathSeparators() { return "\\/"; }

}  // namespace platform
