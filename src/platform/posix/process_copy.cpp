#include "platform/process_copy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/fd_pipe.h"
#include "platform/posix/rusage.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Runs in the copy: the function, its report into the pipe, the end.
[[noreturn]] void RunCopy(const std::function<bool(std::string&)>& fn, const sigset_t& old, int report_w) {
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::string report;
  const bool ok = fn(report);
  std::string_view rest = report;
  while (!rest.empty()) {
    const ssize_t n = ::write(report_w, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::_exit(ok ? 0 : 1);
}

}  // namespace

base::Result<CopyRun> RunInProcessCopy(const std::function<bool(std::string& report)>& fn) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  CopyRun run;
  run.asked = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) RunCopy(fn, old, p[1]);
  run.returned = Clock::now();
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(p[1]);
  auto report = AdoptPipeEnd(p[0]);
  if (pid < 0) return base::Error::FromErrno(fork_err, "fork");
  auto text = ReadAll(*report);
  int st = 0;
  rusage ru{};
  while (::wait4(pid, &st, 0, &ru) < 0) {
    if (errno != EINTR) return base::Error::FromErrno(errno, "wait " + std::to_string(pid));
  }
  if (!text.ok()) return text.error();
  run.report = std::move(*text);
  run.status = ExitStatusOfWait(st);
  run.usage = UsageOf(ru);
  return run;
}

}  // namespace platform
