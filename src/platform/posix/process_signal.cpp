#include "platform/process_signal.h"

#include <signal.h>

#include <cerrno>
#include <string>

namespace platform {

base::Error SignalProcess(Pid pid, ProcessSignal sig) {
  if (pid < 1) return base::Error::New("signal: no process " + std::to_string(pid), "invalid");
  int number = SIGTERM;
  switch (sig) {
    case ProcessSignal::kInterrupt: number = SIGINT; break;
    case ProcessSignal::kTerminate: number = SIGTERM; break;
    case ProcessSignal::kHangUp: number = SIGHUP; break;
    case ProcessSignal::kKill: number = SIGKILL; break;
  }
  if (::kill(static_cast<pid_t>(pid), number) == 0) return {};
  const int err = errno;
  return base::Error::FromErrno(err, "signal " + std::to_string(pid), err == ESRCH ? "not_found" : "");
}

}  // namespace platform
