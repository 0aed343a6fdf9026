/*
 * Hands the process's standard streams out as owned files, writes text to them directly, and
 * changes process-wide settings: the SIGPIPE action and the environment. Once
 * TakeStdoutForProtocol has succeeded, descriptor 1 leads to standard error, so WriteToStdout
 * lands there too and only the returned File reaches the real output. The environment functions
 * belong before the first thread starts, since setenv and its relatives are not synchronized with
 * getenv in other threads.
 */
#include "platform/std_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

File TakeStdin() { return File::Adopt(0, "standard input"); }

base::Result<File> TakeStdoutForProtocol() {
  // The minimum of 3 keeps the copy off descriptors 0 to 2, even if one of them is closed.
  const int proto = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (proto < 0) return base::Error::FromErrno(errno, "standard output");
  if (::dup2(2, 1) < 0) {
    // close may overwrite errno, so the dup2 failure is kept first.
    const int e = errno;
    ::close(proto);
    return base::Error::FromErrno(e, "standard output");
  }
  return File::Adopt(proto, "standard output");
}

namespace {

// Short writes continue with the rest and EINTR retries; on another failure the remaining text is
// dropped without a report.
void WriteWholeToStream(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void WriteToStderr(std::string_view text) { WriteWholeToStream(STDERR_FILENO, text); }

void WriteToStdout(std::string_view text) { WriteWholeToStream(STDOUT_FILENO, text); }

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

base::Error SetEnvBeforeThreads(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return base::Error::FromErrno(errno, "setenv " + name);
  return {};
}

base::Error ClearEnvBeforeThreads() {
  if (::clearenv() != 0) return base::Error::New("clearenv: the environment cannot be emptied");
  return {};
}

base::Error UnsetEnvBeforeThreads(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return base::Error::FromErrno(errno, "unsetenv " + name);
  return {};
}

}  // namespace platform
