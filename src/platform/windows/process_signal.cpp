/*
 * Ends one process by id through a handle opened for that call, and refuses other signals and
 * whole groups as "unsupported".
 */
#include "platform/process_signal.h"

#include <windows.h>

#include <string>

#include "platform/windows/wide.h"

namespace platform {

base::Error SignalProcess(Pid pid, ProcessSignal sig) {
  if (pid < 1) return base::Error::New("signal: no process " + std::to_string(pid), "invalid");
  if (sig != ProcessSignal::kKill) {
    return base::Error::New("signal " + std::to_string(pid) + ": not available on this system", "unsupported");
  }
  win::Handle h(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) {
    const DWORD code = GetLastError();
    // OpenProcess gives ERROR_INVALID_PARAMETER for an id that no process has, so that code alone
    // becomes "not_found".
    return win::Error(code, "signal " + std::to_string(pid), code == ERROR_INVALID_PARAMETER ? "not_found" : "");
  }
  // The ended process gets exit code 1 and runs no cleanup of its own.
  if (!TerminateProcess(h.get(), 1)) return win::Error(GetLastError(), "signal " + std::to_string(pid));
  return {};
}

base::Error SignalProcessGroup(Pid group, ProcessSignal) {
  return base::Error::New("signal process group " + std::to_string(group) + ": not available on this system",
                          "unsupported");
}

}  // namespace platform
