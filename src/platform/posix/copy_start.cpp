/*
 * Runs a function in a forked copy of this process and brings its text back through a pipe. The
 * copy applies its options, calls the function, writes the text and leaves with a code; the parent
 * reads to the end of the pipe and then collects the exit status. The parent has to close its own
 * writing end after the fork, or that end of input would never come.
 */
#include "platform/copy_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// Exit codes of a copy that did not get to return its text.
constexpr int kOptionsFailed = 120;
// Only 120 gets its own message in Wait; 121 is reported as a plain exit status.
constexpr int kReportFailed = 121;

// Leaves by _exit on every path here, so exit handlers and stdio buffers inherited from the parent
// are not run or flushed a second time.
[[noreturn]] void RunCopy(int report, const std::function<std::string()>& work, const CopyOptions& options) {
  if (options.file_size_limit) {
    // A write past the limit fails with EFBIG instead of ending the copy.
    ::signal(SIGXFSZ, SIG_IGN);
    const auto limit = static_cast<rlim_t>(*options.file_size_limit);
    // Soft and hard limit are both set, so work without privileges can't raise it again.
    struct rlimit lim {limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(kOptionsFailed);
  }
  // Options come before the work; if one can't be applied, the work never runs.
  if (options.user_id && ::setuid(static_cast<uid_t>(*options.user_id)) != 0) ::_exit(kOptionsFailed);
  const std::string said = work();
  std::string_view rest = said;
  while (!rest.empty()) {
    const ssize_t n = ::write(report, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(kReportFailed);
    // A pipe may take only part of the text, so the loop goes on with what is left.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::_exit(0);
}

class PosixCopy : public ProcessCopy {
 public:
  PosixCopy(pid_t pid, int report) : pid_(pid), report_(report) {}
  // An object dropped without Wait kills its copy and reaps it, leaving no zombie or open pipe.
  ~PosixCopy() override {
    if (!waited_) {
      Kill();
      (void)Wait();
    }
  }
  Pid pid() const override { return pid_; }
  void Kill() override {
    // Once reaped, the pid may belong to another process, so no signal is sent then.
    if (!waited_) ::kill(pid_, SIGKILL);
  }
  // The first call blocks and keeps status and text; later calls answer from those.
  base::Result<std::string> Wait() override {
    if (!waited_) {
      char buf[4096];
      for (;;) {
        // The pipe is drained before waitpid: a copy with more text than the pipe holds blocks in
        // write and would never exit.
        const ssize_t n = ::read(report_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        said_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(report_);
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      waited_ = true;
    }
    // Text that arrived before a failed end is not returned.
    if (WIFSIGNALED(status_)) return base::Error::New("the copy was ended by signal " + std::to_string(WTERMSIG(status_)));
    if (!WIFEXITED(status_) || WEXITSTATUS(status_) != 0) {
      const int code = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
      return base::Error::New(code == kOptionsFailed ? "the copy could not apply its options"
                                                     : "the copy ended with exit status " + std::to_string(code));
    }
    return said_;
  }

 private:
  pid_t pid_;
  int report_;
  bool waited_ = false;
  int status_ = 0;
  std::string said_;
};

}  // namespace

base::Result<std::unique_ptr<ProcessCopy>> StartCopy(std::function<std::string()> work, const CopyOptions& options) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::Error::FromErrno(e, "fork");
  }
  if (pid == 0) {
    ::close(report[0]);
    RunCopy(report[1], work, options);
  }
  ::close(report[1]);
  return std::unique_ptr<ProcessCopy>(new PosixCopy(pid, report[0]));
}

}  // namespace platform
