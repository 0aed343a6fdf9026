/*
 * Runs a piece of work in a forked copy of this process and brings back its text, exit status and
 * resource usage. StartCopy forks with signals blocked; the copy applies its options, does the
 * work and writes one result byte plus the report into a pipe. The parent's object reads that pipe
 * to its end once, then reaps the copy and keeps the outcome for later calls. A lingering copy
 * stays alive after its report, so Wait returns only once something has killed it.
 */
#include "platform/process_copy.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/fd_pipe.h"
#include "platform/posix/rusage.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// The first byte the copy hands back once its work returned, before the
// report: whether the work succeeded.
constexpr char kWorkDone = 'y', kWorkFailed = 'n';

// The user id changes last: after giving up root, the copy could no longer change its groups or
// raise a hard limit.
bool ApplyCopyOptions(const CopyOptions& options) {
  if (options.file_creation_mask) ::umask(static_cast<mode_t>(*options.file_creation_mask & 0777));
  if (options.file_size_limit) {
    // A write past the limit fails with EFBIG instead of ending the copy.
    ::signal(SIGXFSZ, SIG_IGN);
    const auto limit = static_cast<rlim_t>(*options.file_size_limit);
    struct rlimit lim {limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return false;
  }
  if (options.group_id) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(*options.group_id)) != 0) return false;
  }
  return !options.user_id || ::setuid(static_cast<uid_t>(*options.user_id)) == 0;
}

// A pipe may take only part of a large report, so the rest is written in further rounds.
bool WriteWhole(int fd, std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Runs in the copy: the options, the work, its report into the pipe, the
// end (or the wait for the kill).
[[noreturn]] void RunCopyWork(const CopyWork& work, const CopyOptions& options, const sigset_t& old, int report_w) {
  if (!ApplyCopyOptions(options)) ::_exit(CopyRun::kOptionsFailed);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::string report;
  const bool ok = work(report);
  // Even an empty report sends one byte, which tells work that returned from a copy that died
  // first.
  report.insert(report.begin(), ok ? kWorkDone : kWorkFailed);
  if (!WriteWhole(report_w, report)) ::_exit(CopyRun::kReportFailed);
  ::close(report_w);
  // The write end is closed by now, so the parent can read the whole report while the copy still
  // lives.
  if (ok && options.linger) {
    for (;;) ::pause();
  }
  ::_exit(ok ? 0 : 1);
}

class PosixCopy : public ProcessCopy {
 public:
  PosixCopy(pid_t pid, std::unique_ptr<PipeEnd> report, Clock::time_point asked, Clock::time_point returned)
      : pid_(pid), report_(std::move(report)) {
    run_.asked = asked;
    run_.returned = returned;
  }
  ~PosixCopy() override {
    if (!waited_) {
      Kill();
      (void)Wait();
    }
  }
  Pid pid() const override { return pid_; }
  void Kill() override {
    // Once reaped, the pid may name another process, so no signal is sent then.
    if (!waited_) ::kill(pid_, SIGKILL);
  }
  base::Result<std::string> Report() override {
    if (auto err = ReadReport(); err) return err;
    if (!work_returned_) return base::Error::New("the copy ended before its work returned");
    if (!work_ok_) return base::Error::New("the copy's work failed: " + run_.report);
    return run_.report;
  }
  base::Result<CopyRun> Wait() override {
    if (waited_) return run_;
    // The pipe is drained before the wait: a copy blocked on a full pipe would never exit.
    const base::Error read = ReadReport();
    int st = 0;
    rusage ru{};
    while (::wait4(pid_, &st, 0, &ru) < 0) {
      if (errno != EINTR) return base::Error::FromErrno(errno, "wait " + std::to_string(pid_));
    }
    waited_ = true;
    if (read) return read;
    run_.status = ExitStatusOfWait(st);
    run_.usage = UsageOf(ru);
    return run_;
  }

 private:
  // Reads what the copy hands back, once: until the copy closed its end.
  base::Error ReadReport() {
    if (!report_) return read_error_;
    auto text = ReadAll(*report_);
    report_.reset();
    if (!text.ok()) return read_error_ = text.error();
    if (text->empty()) return {};
    work_returned_ = true;
    work_ok_ = (*text)[0] == kWorkDone;
    // "yabc" gives work_ok_ true and the report "abc".
    run_.report = text->substr(1);
    return {};
  }

  pid_t pid_;
  std::unique_ptr<PipeEnd> report_;
  base::Error read_error_;
  bool work_returned_ = false, work_ok_ = false, waited_ = false;
  CopyRun run_;
};

}  // namespace

base::Result<std::unique_ptr<ProcessCopy>> StartCopy(CopyWork work, const CopyOptions& options) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  sigset_t all, old;
  sigfillset(&all);
  // The copy inherits the full mask, so no signal handler runs in it before its options are
  // applied.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const auto asked = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    RunCopyWork(work, options, old, p[1]);
  }
  const auto returned = Clock::now();
  // Saved because the calls before the check may overwrite errno.
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(p[1]);
  // Owned before the fork check, so a failed fork closes the read end too.
  auto report = AdoptPipeEnd(p[0]);
  if (pid < 0) return base::Error::FromErrno(fork_err, "fork");
  return std::unique_ptr<ProcessCopy>(new PosixCopy(pid, std::move(report), asked, returned));
}

}  // namespace platform
