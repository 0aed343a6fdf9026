/*
 * Sends one of four signals to a process or to a process group. Both public calls go through Send,
 * which checks the id, and differ in the sign of the target they pass to kill.
 */
#include "platform/process_signal.h"

#include <signal.h>

#include <cerrno>
#include <string>

namespace platform {

namespace {

int Number(ProcessSignal sig) {
  switch (sig) {
    case ProcessSignal::kInterrupt: return SIGINT;
    case ProcessSignal::kTerminate: return SIGTERM;
    case ProcessSignal::kHangUp: return SIGHUP;
    case ProcessSignal::kKill: return SIGKILL;
  }
  return SIGTERM;
}

// `target` is the pid, or minus the group's id.
base::Error Send(Pid id, pid_t target, ProcessSignal sig, const char* what) {
  // Zero must not reach kill, which would take it as the caller's own process group.
  if (id < 1) return base::Error::New(std::string("signal: no ") + what + " " + std::to_string(id), "invalid");
  if (::kill(target, Number(sig)) == 0) return {};
  // Saved first, since building the message allocates and may change errno.
  const int err = errno;
  return base::Error::FromErrno(err, std::string("signal ") + what + " " + std::to_string(id),
                                err == ESRCH ? "not_found" : "");
}

}  // namespace

base::Error SignalProcess(Pid pid, ProcessSignal sig) {
  return Send(pid, static_cast<pid_t>(pid), sig, "process");
}

base::Error SignalProcessGroup(Pid group, ProcessSignal sig) {
  return Send(group, -static_cast<pid_t>(group), sig, "process group");
}

}  // namespace platform
