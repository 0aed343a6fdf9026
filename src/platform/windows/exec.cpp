/*
 * Stands in for a Unix exec: it starts the program with this process's standard handles, waits for
 * it and exits with its code, so on success ExecReplace does not return.
 */
#include "platform/exec.h"

#include <windows.h>

#include <cstdlib>

#include "platform/process.h"
#include "platform/windows/wide.h"

namespace platform {

base::Error ExecReplace(const std::string& path, const std::vector<std::string>& argv) {
  // An argv of zero or one element gives an empty rest, without stepping past the end.
  std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  // CreateProcessW may write into the command line, so it is kept in a mutable string.
  std::wstring cmdline = win::Wide(WindowsCommandLine(argv.empty() ? path : argv[0], rest));
  std::wstring wpath = win::Wide(path);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(wpath.c_str(), cmdline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    DWORD e = GetLastError();
    return base::Error::New("CreateProcess " + path + ": " + win::ErrorText(e));
  }
  CloseHandle(pi.hThread);
  SetConsoleCtrlHandler(nullptr, TRUE);  // the child gets the interrupt; this process outlives it
  WaitForSingleObject(pi.hProcess, INFINITE);
  // Stays 1 if the exit code cannot be read.
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  ExitProcess(code);
}

}  // namespace platform
