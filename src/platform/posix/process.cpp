#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/posix/procfs.h"
#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Roots started by StartProcess and not yet reaped by their Process. The
// orphan reaper leaves them alone; forks happen under the same lock so a
// fresh child is registered before the reaper can see it.
std::mutex g_owned_mu;
std::set<Pid> g_owned;
std::once_flag g_subreaper_once;

void Unregister(Pid pid) {
  std::lock_guard<std::mutex> lock(g_owned_mu);
  g_owned.erase(pid);
}

class FdPipe final : public PipeEnd {
 public:
  explicit FdPipe(int fd) : fd_(fd) {}
  ~FdPipe() override { Close(); }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (fd_ < 0) return base::Error::New("read: pipe closed");
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return base::Error::FromErrno(errno, "read");
    }
  }

  base::Error Write(std::string_view data) override {
    if (fd_ < 0) return base::Error::New("write: pipe closed");
    // A reader that went away must give EPIPE here, not kill the process:
    // SIGPIPE is blocked for this thread during the write and a pending one
    // is taken back before the mask is restored.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    base::Error err;
    while (!data.empty()) {
      ssize_t w = ::write(fd_, data.data(), data.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        err = base::Error::FromErrno(errno, "write");
        if (errno == EPIPE) {
          timespec zero{0, 0};
          while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
          }
        }
        break;
      }
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
  }

  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::intptr_t native() const override { return fd_; }

 private:
  int fd_;
};

// Descriptors made for one start; the child's ends are closed in the parent
// once the child has them.
struct Fds {
  std::vector<int> to_close;
  int Keep(int fd) {
    to_close.push_back(fd);
    return fd;
  }
  ~Fds() {
    for (int fd : to_close) ::close(fd);
  }
};

struct ExecReport {
  int stage;  // 1 chdir, 2 exec, 3 descriptor setup
  int err;
};

[[noreturn]] void ChildFail(int errpipe, int stage) {
  ExecReport r{stage, errno};
  ssize_t ignored = ::write(errpipe, &r, sizeof r);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void ChildExec(const char* path, char* const* argv, char* const* envp, const char* dir,
                            const int src[3], int errpipe) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);

  setpgid(0, 0);

  // First lift every source above 2 so that no dup2 below overwrites a
  // source still needed (a pipe may have been given descriptor 0 when the
  // parent runs without standard input).
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = src[i] < 0 ? -1 : fcntl(src[i], F_DUPFD_CLOEXEC, 3);
    if (src[i] >= 0 && moved[i] < 0 && errno != EBADF) ChildFail(errpipe, 3);
  }
  for (int i = 0; i < 3; ++i) {
    if (moved[i] < 0) {
      ::close(i);
    } else if (dup2(moved[i], i) < 0) {
      ChildFail(errpipe, 3);
    }
  }
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
#endif
  {
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) {
      int fl = fcntl(fd, F_GETFD);
      if (fl >= 0 && !(fl & FD_CLOEXEC)) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
    }
  }
  if (dir != nullptr && chdir(dir) != 0) ChildFail(errpipe, 1);
  execve(path, argv, envp);
  ChildFail(errpipe, 2);
}

base::Error StartError(const ExecReport& r, const std::string& path, const std::string& dir) {
  std::string what = r.stage == 1 ? "chdir " + dir : r.stage == 2 ? "fork/exec " + path
                                                                   : "fork/exec " + path + " (stdio)";
  base::Error e = base::Error::FromErrno(r.err, what);
  std::string kind;
  if (r.err == ENOENT || r.err == ENOTDIR) kind = "not_found";
  if (r.err == EACCES || r.err == EPERM) kind = "permission";
  if (kind.empty()) return e;
  return base::Error::New(e.message(), kind);
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

class PosixProcess final : public Process {
 public:
  PosixProcess(Pid pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~PosixProcess() override {
    bool done;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done = done_;
    }
    if (!done) {
      KillProcessTree(pid_, std::chrono::milliseconds(500));
      (void)Wait();
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  Pid pid() const override { return pid_; }
  std::unique_ptr<PipeEnd> TakeStdin() override { return std::move(in_); }
  std::unique_ptr<PipeEnd> TakeStdout() override { return std::move(out_); }
  std::unique_ptr<PipeEnd> TakeStderr() override { return std::move(err_); }

  base::Result<ExitStatus> Wait() override {
    for (;;) {
      auto r = WaitFor(std::chrono::hours(24));
      if (!r.ok()) return r.error();
      if (r->has_value()) return **r;
    }
  }

  base::Result<std::optional<ExitStatus>> WaitFor(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    auto step = std::chrono::milliseconds(1);
    for (;;) {
      bool reaped_now = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!done_) reaped_now = TryReapLocked();
        if (done_) {
          if (reaped_now) ReapOrphansSoon();
          if (wait_err_) return wait_err_;
          return std::optional<ExitStatus>(status_);
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::optional<ExitStatus>();
      if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        int ms = static_cast<int>(std::min<long long>(left.count(), 1000));
        ::poll(&p, 1, ms);
      } else {
        std::this_thread::sleep_for(std::min(step, left));
        step = std::min(step * 2, std::chrono::milliseconds(50));
      }
    }
  }

  void KillTree(std::chrono::milliseconds grace) override { KillProcessTree(pid_, grace); }

  std::unique_ptr<PipeEnd> in_, out_, err_;

 private:
  bool TryReapLocked() {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(static_cast<pid_t>(pid_), &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    done_ = true;
    if (r < 0) {
      wait_err_ = base::Error::FromErrno(errno, "wait " + std::to_string(pid_));
    } else if (WIFSIGNALED(st)) {
      status_.code = -1;
      status_.signal = WTERMSIG(st);
    } else {
      status_.code = WEXITSTATUS(st);
    }
    Unregister(pid_);
    return true;
  }
  static void ReapOrphansSoon() { ReapOrphans(); }

  const Pid pid_;
  const int pidfd_;
  std::mutex mu_;
  bool done_ = false;
  ExitStatus status_;
  base::Error wait_err_;
};

}  // namespace

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

base::Result<std::unique_ptr<Process>> StartProcess(const ProcessSpec& spec) {
  std::call_once(g_subreaper_once, [] {
#if defined(PR_SET_CHILD_SUBREAPER)
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
#endif
  });
  if (spec.program.empty()) return base::Error::New("exec: no program given", "invalid");
  bool bad = HasNul(spec.program) || HasNul(spec.dir);
  for (const auto& a : spec.args) bad = bad || HasNul(a);
  std::vector<std::string> env = spec.env ? DedupEnv(*spec.env) : Environ();
  for (const auto& e : env) bad = bad || HasNul(e);
  if (bad) return base::Error::New("exec: argument, environment or folder holds a NUL byte", "invalid");
  if (spec.in.kind == Stdio::Kind::kStdout || spec.out.kind == Stdio::Kind::kStdout) {
    return base::Error::New("exec: only standard error can follow standard output", "invalid");
  }

  std::string path = spec.program;
  if (path.find('/') == std::string::npos) {
    std::optional<std::string> p = EnvValue(env, "PATH");
    auto found = LookPath(path, p ? *p : "/usr/local/bin:/usr/bin:/bin");
    if (!found.ok()) return found.error();
    path = *found;
  }

  Fds fds;  // child-side descriptors, closed in the parent on every way out
  std::unique_ptr<PipeEnd> parent_ends[3];
  int src[3] = {-1, -1, -1};
  int null_fd = -1;
  const Stdio* want[3] = {&spec.in, &spec.out, &spec.err};
  for (int i = 0; i < 3; ++i) {
    const Stdio& s = *want[i];
    switch (s.kind) {
      case Stdio::Kind::kNull:
        if (null_fd < 0) {
          null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
          if (null_fd < 0) return base::Error::FromErrno(errno, "open /dev/null");
          fds.Keep(null_fd);
        }
        src[i] = null_fd;
        break;
      case Stdio::Kind::kInherit:
        src[i] = i;
        break;
      case Stdio::Kind::kStdout:
        src[i] = src[1];
        break;
      case Stdio::Kind::kFile: {
        int flags = i == 0 ? O_RDONLY : (O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC));
        int fd = ::open(s.path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd < 0) {
          base::Error e = base::Error::FromErrno(errno, "open " + s.path);
          return errno == ENOENT ? base::Error::New(e.message(), "not_found") : e;
        }
        src[i] = fds.Keep(fd);
        break;
      }
      case Stdio::Kind::kPipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
        int child_end = i == 0 ? p[0] : p[1];
        int parent_end = i == 0 ? p[1] : p[0];
        src[i] = fds.Keep(child_end);
        parent_ends[i] = std::make_unique<FdPipe>(parent_end);
        break;
      }
    }
  }

  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  fds.Keep(errpipe[1]);
  FdPipe err_reader(errpipe[0]);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();

  pid_t pid;
  {
    std::lock_guard<std::mutex> lock(g_owned_mu);
    pid = ::fork();
    if (pid == 0) ChildExec(path.c_str(), argv.data(), envp.data(), dir, src, errpipe[1]);
    if (pid < 0) return base::Error::FromErrno(errno, "fork");
    g_owned.insert(pid);
  }
  // Both sides set the group so that it exists before anyone signals it.
  setpgid(pid, pid);
  ::close(errpipe[1]);
  fds.to_close.erase(std::find(fds.to_close.begin(), fds.to_close.end(), errpipe[1]));

  ExecReport report{};
  std::size_t got = 0;
  while (got < sizeof report) {
    auto r = err_reader.Read(reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (!r.ok() || *r == 0) break;
    got += *r;
  }
  if (got > 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    Unregister(pid);
    return StartError(report, path, spec.dir);
  }

  int pidfd = -1;
#if defined(SYS_pidfd_open)
  pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) fcntl(pidfd, F_SETFD, FD_CLOEXEC);
#endif
  auto proc = std::make_unique<PosixProcess>(pid, pidfd);
  proc->in_ = std::move(parent_ends[0]);
  proc->out_ = std::move(parent_ends[1]);
  proc->err_ = std::move(parent_ends[2]);
  return std::unique_ptr<Process>(std::move(proc));
}

namespace {

// The live members of the tree rooted at `root`: the root, its process
// group, every descendant of those by parent pid, and, when no other tree
// started here is alive, orphans re-parented to this process that started
// after the root (they left the tree when their parent exited; older ones
// were kept running by earlier work and are not this tree's).
std::vector<procfs::Stat> TreeMembers(Pid root, std::optional<std::uint64_t> root_start) {
  const Pid self = ::getpid();
  const Pid self_group = ::getpgrp();
  bool adopt_orphans;
  {
    std::lock_guard<std::mutex> lock(g_owned_mu);
    adopt_orphans = g_owned.empty() || (g_owned.size() == 1 && g_owned.count(root) == 1);
  }
  adopt_orphans = adopt_orphans && root_start.has_value();
  std::vector<procfs::Stat> all = procfs::Snapshot();
  std::set<Pid> in;
  for (const auto& st : all) {
    if (st.pid == self) continue;
    if (st.pid == root || (st.pgid == root && root != self_group)) in.insert(st.pid);
    if (adopt_orphans && st.ppid == self && st.pgid != self_group &&
        st.start_ticks >= *root_start) {
      in.insert(st.pid);
    }
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& st : all) {
      if (st.pid != self && !in.count(st.pid) && in.count(st.ppid)) {
        in.insert(st.pid);
        grew = true;
      }
    }
  }
  std::vector<procfs::Stat> out;
  for (const auto& st : all) {
    if (in.count(st.pid) && st.state != 'Z' && st.state != 'X' && st.pid != 1) out.push_back(st);
  }
  return out;
}

void SignalAll(Pid root, const std::vector<procfs::Stat>& members, int sig) {
  if (root != ::getpgrp()) ::kill(static_cast<pid_t>(-root), sig);
  for (const auto& st : members) ::kill(static_cast<pid_t>(st.pid), sig);
}

}  // namespace

void KillProcessTree(Pid pid, std::chrono::milliseconds grace) {
  if (pid < 1 || pid == ::getpid()) return;
  std::optional<std::uint64_t> root_start;
  if (auto st = procfs::ReadStat(pid)) root_start = st->start_ticks;
  auto members = TreeMembers(pid, root_start);
  SignalAll(pid, members, SIGTERM);
  SignalAll(pid, members, SIGCONT);  // a stopped process must run to see SIGTERM
  const auto deadline = Clock::now() + grace;
  std::set<Pid> told;
  for (const auto& st : members) told.insert(st.pid);
  while (!members.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ReapOrphans();
    members = TreeMembers(pid, root_start);
    for (const auto& st : members) {
      if (told.insert(st.pid).second) {
        ::kill(static_cast<pid_t>(st.pid), SIGTERM);
        ::kill(static_cast<pid_t>(st.pid), SIGCONT);
      }
    }
  }
  // Whatever is left is killed; new forks caught in the meantime too.
  for (int round = 0; round < 50 && !members.empty(); ++round) {
    SignalAll(pid, members, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ReapOrphans();
    members = TreeMembers(pid, root_start);
  }
  ReapOrphans();
}

void ReapOrphans() {
  const Pid self = ::getpid();
  const Pid self_group = ::getpgrp();
  std::lock_guard<std::mutex> lock(g_owned_mu);
  for (const auto& st : procfs::Snapshot()) {
    // Children in this process's own group were started by other means
    // (system(), popen()) and are left to whoever waits for them.
    if (st.ppid != self || st.state != 'Z' || st.pgid == self_group || g_owned.count(st.pid)) {
      continue;
    }
    int ignored;
    ::waitpid(static_cast<pid_t>(st.pid), &ignored, WNOHANG);
  }
}

}  // namespace platform
