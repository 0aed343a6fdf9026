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
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/posix/child_calls.h"
#include "platform/posix/fd_pipe.h"
#include "platform/posix/keeper.h"
#include "platform/posix/procfs.h"
#include "platform/posix/spawner.h"
#include "platform/process.h"
#include "platform/agent_path.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Keepers started by StartProcess and not yet reaped by their Process. The
// orphan reaper leaves them alone; forks happen under the same lock so a
// fresh keeper is registered before the reaper can see it.
std::mutex g_owned_mu;
std::set<Pid> g_owned;
// Starts whose keeper the spawner makes and that have not heard from it
// yet: its pid is not known, so no orphan is reaped meanwhile.
int g_in_flight = 0;
std::once_flag g_subreaper_once;

void Unregister(Pid pid) {
  std::lock_guard<std::mutex> lock(g_owned_mu);
  g_owned.erase(pid);
}

// Writes all of data, or fails; a reader that went away gives EPIPE here,
// never a signal: SIGPIPE is blocked for this thread during the write and a
// pending one is taken back before the mask is restored.
base::Error WriteNoSigpipe(int fd, std::string_view data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  base::Error err;
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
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
    return WriteNoSigpipe(fd_, data);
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
// once the keeper has them.
struct Fds {
  std::vector<int> to_close;
  int Keep(int fd) {
    to_close.push_back(fd);
    return fd;
  }
  void CloseNow(int fd) {
    auto it = std::find(to_close.begin(), to_close.end(), fd);
    if (it == to_close.end()) return;
    ::close(fd);
    to_close.erase(it);
  }
  ~Fds() {
    for (int fd : to_close) ::close(fd);
  }
};

base::Error StartError(const keeper::ExecReport& r, const std::string& path, const std::string& dir,
                       const std::vector<std::shared_ptr<const ChildStep>>& steps) {
  std::string what = "fork/exec " + path;
  if (r.stage == 1) what = "chdir " + dir;
  if (r.stage == 3) what += " (stdio)";
  if (r.stage == 5) what += " (a /proc of its own: user, PID and mount namespaces)";
  if (r.stage == 4) {
    const std::size_t i = static_cast<std::size_t>(r.step);
    what += std::string(" (") + (i < steps.size() && steps[i] ? steps[i]->Name() : "child step") + ")";
  }
  base::Error e = base::Error::FromErrno(r.err, what);
  std::string kind;
  if (r.stage != 4 && (r.err == ENOENT || r.err == ENOTDIR)) kind = "not_found";
  if (r.err == EACCES || r.err == EPERM) kind = "permission";
  if (kind.empty()) return e;
  return base::Error::New(e.message(), kind);
}

// Whether a step's calls give the start a /proc of its own: a rule over a
// whole /proc (FsBoundaryOptions::private_proc) is for such a start only.
bool AsksPrivateProc(const std::vector<std::vector<ChildCall>>& calls) {
  for (const auto& step : calls) {
    for (const ChildCall& c : step) {
      if (c.number == kCallOwnProcRule && c.args[2] != 0) return true;
    }
  }
  return false;
}

ExitStatus DecodeWaitStatus(int st) {
  ExitStatus status;
  if (WIFSIGNALED(st)) {
    status.code = -1;
    status.signal = WTERMSIG(st);
  } else {
    status.code = WEXITSTATUS(st);
  }
  return status;
}

// One start's tree: its keeper, the pipes to it, and the child's exit once
// the keeper reported it. Shared between the Process and the table of trees
// by child pid.
struct Tree {
  Pid root = 0;
  pid_t keeper = -1;
  bool detached = false;
  int keeper_pidfd = -1;
  int cmd_w = -1;
  int status_r = -1;

  std::mutex mu;
  bool reaped = false;  // the keeper was reaped: the child and its tree are gone
  ExitStatus status;
  base::Error wait_err;

  ~Tree() {
    for (int fd : {keeper_pidfd, cmd_w, status_r}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool TryReapLocked() {
    if (reaped) return true;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(keeper, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped = true;
    Unregister(keeper);
    if (r < 0) {
      wait_err = base::Error::FromErrno(errno, "wait " + std::to_string(root));
      return true;
    }
    // The keeper's last word is the child's exit.
    bool got = false;
    keeper::Msg m{};
    while (::read(status_r, &m, sizeof m) == static_cast<ssize_t>(sizeof m)) {
      if (m.type == keeper::kExited) {
        status = DecodeWaitStatus(m.value);
        got = true;
      }
    }
    if (!got) {
      std::string how = WIFSIGNALED(st) ? DecodeWaitStatus(st).ToString() : "exit status " + std::to_string(WEXITSTATUS(st));
      wait_err = base::Error::New("wait " + std::to_string(root) + ": the keeper of its process tree ended (" + how +
                                  ") without reporting the exit");
      // What it kept came to this process.
      ReapOrphans();
    }
    return true;
  }

  // Waits until the keeper is gone, at most until `deadline`.
  bool WaitGone(Clock::time_point deadline) {
    auto step = std::chrono::milliseconds(1);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (TryReapLocked()) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      if (keeper_pidfd >= 0) {
        pollfd p{keeper_pidfd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      } else {
        std::this_thread::sleep_for(std::min(step, left));
        step = std::min(step * 2, std::chrono::milliseconds(50));
      }
    }
  }

  // Asks the keeper to stop the tree and waits for it to be gone.
  void Stop(std::chrono::milliseconds grace) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (reaped) return;
      keeper::Cmd c{keeper::kStop, static_cast<std::int32_t>(std::clamp<long long>(grace.count(), 0, 1 << 30))};
      (void)WriteNoSigpipe(cmd_w, std::string_view(reinterpret_cast<const char*>(&c), sizeof c));
    }
    (void)WaitGone(Clock::now() + grace + std::chrono::seconds(5));
  }
};

std::mutex g_trees_mu;
std::map<Pid, std::shared_ptr<Tree>> g_trees;

std::shared_ptr<Tree> FindTree(Pid pid) {
  std::lock_guard<std::mutex> lock(g_trees_mu);
  auto it = g_trees.find(pid);
  return it == g_trees.end() ? nullptr : it->second;
}

class PosixProcess final : public Process {
 public:
  explicit PosixProcess(std::shared_ptr<Tree> tree) : tree_(std::move(tree)) {}
  ~PosixProcess() override {
    bool done;
    {
      std::lock_guard<std::mutex> lock(tree_->mu);
      done = tree_->reaped;
    }
    if (!done && tree_->detached) {
      // A detached tree runs on; its keeper, once it ends, is reaped as an
      // orphan (ReapOrphans).
      Unregister(tree_->keeper);
    } else if (!done) {
      tree_->Stop(std::chrono::milliseconds(500));
      (void)Wait();
    }
    std::lock_guard<std::mutex> lock(g_trees_mu);
    auto it = g_trees.find(tree_->root);
    if (it != g_trees.end() && it->second == tree_) g_trees.erase(it);
  }

  Pid pid() const override { return tree_->root; }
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
    if (!tree_->WaitGone(Clock::now() + timeout)) return std::optional<ExitStatus>();
    std::lock_guard<std::mutex> lock(tree_->mu);
    if (tree_->wait_err) return tree_->wait_err;
    return std::optional<ExitStatus>(tree_->status);
  }

  void KillTree(std::chrono::milliseconds grace) override { tree_->Stop(grace); }

  std::unique_ptr<PipeEnd> in_, out_, err_;

 private:
  std::shared_ptr<Tree> tree_;
};

// Reads exactly sizeof(T) bytes, or fewer at the end of input.
template <typename T>
std::size_t ReadRecord(int fd, T* out) {
  std::size_t got = 0;
  while (got < sizeof(T)) {
    ssize_t r = ::read(fd, reinterpret_cast<char*>(out) + got, sizeof(T) - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

}  // namespace

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return WithAgentPath(std::move(out));
}

namespace {

// Waits until `fd` has something to read (or its end), at most until
// `deadline`; false when the time ran out first.
bool ReadableBy(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 1 << 30)));
    if (n > 0) return true;
    if (n == 0 || (n < 0 && errno != EINTR)) return n < 0;
  }
}

// "300 ms", "30 s".
std::string Span(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

// Waits for a child of this process, in the background when it does not
// end soon (a keeper whose child hangs in the system where no signal
// reaches it ends only when that does).
void ReapKeeperLater(pid_t keeper, Clock::time_point soon) {
  for (;;) {
    int st;
    const pid_t r = ::waitpid(keeper, &st, WNOHANG);
    if (r != 0 || Clock::now() >= soon) {
      if (r != 0) {
        Unregister(keeper);
        return;
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::thread([keeper] {
    int st;
    while (::waitpid(keeper, &st, 0) < 0 && errno == EINTR) {
    }
    Unregister(keeper);
  }).detach();
}

}  // namespace

base::Result<std::string> ProgramPath(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::optional<std::string> p = EnvValue(env, "PATH");
  return LookPath(program, p ? *p : "/usr/local/bin:/usr/bin:/bin");
}

namespace {

// The child's standard streams: `src` names the descriptor each one gets
// (kept in `fds`, closed in the parent once the keeper holds them), and
// `parent_ends` the pipes' ends this side keeps.
base::Error OpenChildStdio(const ProcessSpec& spec, Fds* fds, int src[3], std::unique_ptr<PipeEnd> parent_ends[3]) {
  int null_fd = -1;
  const Stdio* want[3] = {&spec.in, &spec.out, &spec.err};
  for (int i = 0; i < 3; ++i) {
    const Stdio& s = *want[i];
    switch (s.kind) {
      case Stdio::Kind::kNull:
        if (null_fd < 0) {
          null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
          if (null_fd < 0) return base::Error::FromErrno(errno, "open /dev/null");
          fds->Keep(null_fd);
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
        auto fd = OpenStdioFile(i, s);
        if (!fd.ok()) return fd.error();
        src[i] = fds->Keep(*fd);
        break;
      }
      case Stdio::Kind::kPipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
        src[i] = fds->Keep(i == 0 ? p[0] : p[1]);
        parent_ends[i] = std::make_unique<FdPipe>(i == 0 ? p[1] : p[0]);
        break;
      }
    }
  }
  return {};
}

// The keeper's pipes: the child's exec report, the keeper's status
// messages, and the commands to it. The keeper's ends go into `fds`; the
// tree keeps the status and command ends of this side.
struct KeeperPipes {
  std::optional<FdPipe> report_r;
  int report_w = -1, status_w = -1, cmd_r = -1;
};

base::Error OpenKeeperPipes(Fds* fds, Tree* tree, KeeperPipes* out) {
  int report[2], status[2], cmd[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  out->report_r.emplace(report[0]);
  out->report_w = fds->Keep(report[1]);
  if (::pipe2(status, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  tree->status_r = status[0];
  out->status_w = fds->Keep(status[1]);
  if (::pipe2(cmd, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  tree->cmd_w = cmd[1];
  out->cmd_r = fds->Keep(cmd[0]);
  return {};
}

// The vectors the keeper's arguments point into: they live until the
// keeper has been made.
struct KeeperVectors {
  std::vector<char*> argv, envp;
  std::vector<const ChildStep*> steps;
  std::vector<std::vector<ChildCall>> calls;
  std::vector<const ChildCall*> step_calls;
  std::vector<std::size_t> step_ncalls;
  std::vector<int> keep;
  int slot_base = 3;
};

base::Error FillKeeperVectors(const ProcessSpec& spec, const std::vector<std::string>& env, KeeperVectors* v) {
  v->argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) v->argv.push_back(const_cast<char*>(a.c_str()));
  v->argv.push_back(nullptr);
  for (const auto& e : env) v->envp.push_back(const_cast<char*>(e.c_str()));
  v->envp.push_back(nullptr);
  for (const auto& st : spec.child_steps) {
    if (!st) return base::Error::New("exec: an empty child step", "invalid");
    v->steps.push_back(st.get());
    v->calls.push_back(ChildCallsOf(*st));
    for (int fd : st->Descriptors()) {
      if (fd < 3 || ::fcntl(fd, F_GETFD) < 0) {
        return base::Error::New("exec: child step " + std::string(st->Name()) + " names descriptor " +
                                    std::to_string(fd) + ", which is not open above the standard streams",
                                "invalid");
      }
      v->keep.push_back(fd);
      v->slot_base = std::max(v->slot_base, fd + 1);
    }
  }
  for (const auto& c : v->calls) {
    v->step_calls.push_back(c.data());
    v->step_ncalls.push_back(c.size());
  }
  return {};
}

keeper::Args KeeperArgs(const ProcessSpec& spec, const std::string& path, const int src[3], const KeeperPipes& pipes,
                        KeeperVectors& v) {
  keeper::Args args{};
  args.path = path.c_str();
  args.argv = v.argv.data();
  args.envp = v.envp.data();
  args.dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  for (int i = 0; i < 3; ++i) args.src[i] = src[i];
  args.exec_report_w = pipes.report_w;
  args.status_w = pipes.status_w;
  args.cmd_r = pipes.cmd_r;
  args.steps = v.steps.data();
  args.nsteps = v.steps.size();
  args.step_calls = v.step_calls.data();
  args.step_ncalls = v.step_ncalls.data();
  args.keep_fds = v.keep.data();
  args.nkeep = v.keep.size();
  args.slot_base = v.slot_base;
  args.detached = spec.detached ? 1 : 0;
  args.private_proc = AsksPrivateProc(v.calls) ? 1 : 0;
  args.owned_folder = spec.owned_folder.empty() ? nullptr : spec.owned_folder.c_str();
  return args;
}

// The spawner makes the keeper when it can carry the start; a fork of this
// process makes it otherwise. A keeper made by the spawner names itself in
// its first message; until then no orphan is reaped here. Returns the
// forked keeper's pid, or -1 with `*sent` when the spawner took it.
base::Result<pid_t> MakeKeeper(const keeper::Args& args, bool via_spawner, bool* sent) {
  std::lock_guard<std::mutex> lock(g_owned_mu);
  *sent = via_spawner && spawner::CanCarry(args) && spawner::SendRequest(args);
  if (*sent) {
    ++g_in_flight;
    return pid_t{-1};
  }
  sigset_t old;
  keeper::BlockAllSignals(&old);
  const pid_t keeper_pid = ::fork();
  if (keeper_pid == 0) keeper::Main(args);
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (keeper_pid < 0) return base::Error::FromErrno(fork_err, "fork");
  g_owned.insert(keeper_pid);
  return keeper_pid;
}

// What the start said: the exec report first (its end: the program runs;
// a report: it did not), then the keeper's first message, which is there
// by then. Nothing in time: the start hangs (or the spawner does).
struct StartWord {
  bool in_time = false;
  keeper::ExecReport rep{};
  std::size_t rep_got = 0;
  keeper::Msg first{};
  bool none_made = false;  // the status pipe ended without a word: no keeper
};

StartWord AwaitStartWord(int report_r, int status_r, bool sent, std::chrono::milliseconds limit) {
  StartWord w;
  const auto deadline = Clock::now() + limit;
  w.in_time = ReadableBy(report_r, deadline);
  if (w.in_time) w.rep_got = ReadRecord(report_r, &w.rep);
  std::size_t first_got = 0;
  if (w.in_time || ReadableBy(status_r, Clock::now())) {
    first_got = ReadRecord(status_r, &w.first);
    w.none_made = w.in_time && first_got == 0 && sent && !spawner::StillThere();
  } else if (sent) {
    // Not even a keeper spoke: the spawner took the request and hangs.
    // Ended, it makes no keeper any more; one it made speaks at once, and
    // without one the pipe ends with the request's descriptors.
    spawner::GiveUp((Span(limit) + " 内没有回应").c_str());
    if (ReadableBy(status_r, Clock::now() + std::chrono::seconds(2))) {
      first_got = ReadRecord(status_r, &w.first);
      w.none_made = first_got == 0;
    }
  }
  if (first_got != sizeof w.first) w.first = keeper::Msg{};
  return w;
}

// A keeper the spawner made is owned from its first message on.
pid_t OwnSpawnedKeeper(const keeper::Msg& first) {
  pid_t keeper_pid = -1;
  if (first.type == keeper::kStarted) keeper_pid = static_cast<pid_t>(first.value);
  if (first.type == keeper::kStartFailed) keeper_pid = static_cast<pid_t>(first.pid);
  std::lock_guard<std::mutex> lock(g_owned_mu);
  if (keeper_pid > 0) g_owned.insert(keeper_pid);
  --g_in_flight;
  return keeper_pid;
}

void ReapKeeper(pid_t keeper_pid) {
  int st;
  while (::waitpid(keeper_pid, &st, 0) < 0 && errno == EINTR) {
  }
  Unregister(keeper_pid);
}

// No keeper started the program: what went wrong, with the keeper gone.
base::Error KeeperFailed(const StartWord& w, pid_t keeper_pid, const std::string& path,
                         std::chrono::milliseconds limit) {
  if (keeper_pid > 0) {
    if (w.first.type == 0) ::kill(keeper_pid, SIGKILL);  // it said nothing: it goes
    ReapKeeper(keeper_pid);
  }
  if (!w.in_time && w.first.type == 0) {
    return base::Error::New("fork/exec " + path + " (process keeper): no answer within " + Span(limit), "timeout");
  }
  int err = w.first.type == keeper::kStartFailed ? w.first.value : EAGAIN;
  if (w.first.type == keeper::kStartFailed && w.first.pid == 0) return base::Error::FromErrno(err, "fork");
  return base::Error::FromErrno(err, "fork/exec " + path + " (process keeper)");
}

// The child has not executed the program in time: its tree is stopped (the
// child with it, when the system lets a signal reach it), and the start
// fails. Whatever keeps the child from its exec holds up nothing else: the
// keeper is reaped in the background if it cannot end yet.
base::Error StopUnstarted(const Tree& tree, const std::string& path, std::chrono::milliseconds limit) {
  keeper::Cmd c{keeper::kStop, 0};
  (void)WriteNoSigpipe(tree.cmd_w, std::string_view(reinterpret_cast<const char*>(&c), sizeof c));
  ReapKeeperLater(tree.keeper, Clock::now() + std::chrono::seconds(2));
  return base::Error::New("fork/exec " + path + ": the program did not start within " + Span(limit) +
                              " (its file, folder or interpreter does not answer: a network or user-space file "
                              "system?); the start was stopped",
                          "timeout");
}

// The started tree is known to this process from now on.
std::unique_ptr<Process> AdoptTree(std::shared_ptr<Tree> tree, std::unique_ptr<PipeEnd> parent_ends[3]) {
  ::fcntl(tree->status_r, F_SETFL, O_NONBLOCK);
#if defined(SYS_pidfd_open)
  tree->keeper_pidfd = static_cast<int>(syscall(SYS_pidfd_open, tree->keeper, 0));
  if (tree->keeper_pidfd >= 0) fcntl(tree->keeper_pidfd, F_SETFD, FD_CLOEXEC);
#endif
  {
    std::lock_guard<std::mutex> lock(g_trees_mu);
    g_trees[tree->root] = tree;
  }
  auto proc = std::make_unique<PosixProcess>(tree);
  proc->in_ = std::move(parent_ends[0]);
  proc->out_ = std::move(parent_ends[1]);
  proc->err_ = std::move(parent_ends[2]);
  return proc;
}

base::Result<std::unique_ptr<Process>> Start(const ProcessSpec& spec, bool via_spawner) {
  std::call_once(g_subreaper_once, [] {
#if defined(PR_SET_CHILD_SUBREAPER)
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
#endif
  });
  std::vector<std::string> env = spec.env ? DedupEnv(*spec.env) : Environ();
  if (base::Error bad = CheckStartSpec(spec, env)) return bad;
  base::Result<std::string> found = ProgramPath(spec.program, env);
  if (!found.ok()) return found.error();
  const std::string& path = *found;

  Fds fds;  // child-side descriptors, closed in the parent on every way out
  std::unique_ptr<PipeEnd> parent_ends[3];
  int src[3] = {-1, -1, -1};
  if (base::Error e = OpenChildStdio(spec, &fds, src, parent_ends)) return e;
  auto tree = std::make_shared<Tree>();
  KeeperPipes pipes;
  if (base::Error e = OpenKeeperPipes(&fds, tree.get(), &pipes)) return e;
  KeeperVectors vectors;
  if (base::Error e = FillKeeperVectors(spec, env, &vectors)) return e;
  const keeper::Args args = KeeperArgs(spec, path, src, pipes, vectors);

  bool sent = false;
  base::Result<pid_t> made = MakeKeeper(args, via_spawner, &sent);
  if (!made.ok()) return made.error();
  pid_t keeper_pid = *made;
  // Only the keeper holds the child's ends now: the report pipe ends when
  // the program was executed (or with the child), the status pipe when the
  // keeper is gone (or none was made).
  for (int fd : std::vector<int>(fds.to_close)) fds.CloseNow(fd);

  const std::chrono::milliseconds limit = spec.start_timeout.count() > 0 ? spec.start_timeout : std::chrono::seconds(30);
  const StartWord word = AwaitStartWord(static_cast<int>(pipes.report_r->native()), tree->status_r, sent, limit);
  if (sent) keeper_pid = OwnSpawnedKeeper(word.first);
  if (word.first.type != keeper::kStarted) {
    // The spawner went away, or was given up, before it made a keeper:
    // nothing of this start runs, and it forks.
    if (word.none_made) return Start(spec, false);
    return KeeperFailed(word, keeper_pid, path, limit);
  }
  tree->keeper = keeper_pid;
  tree->detached = spec.detached;
  tree->root = static_cast<Pid>(word.first.pid);
  if (!word.in_time) return StopUnstarted(*tree, path, limit);
  if (word.rep_got > 0) {
    // The child never ran the program; the keeper ends with it.
    ReapKeeper(keeper_pid);
    return StartError(word.rep, path, spec.dir, spec.child_steps);
  }
  pipes.report_r->Close();
  return AdoptTree(std::move(tree), parent_ends);
}

}  // namespace

// A detached keeper is forked here: the spawner's request carries no such
// option.
base::Result<std::unique_ptr<Process>> StartProcess(const ProcessSpec& spec) { return Start(spec, !spec.detached); }

bool HasOwnTree(Pid pid) { return FindTree(pid) != nullptr; }

namespace {

// The live members of the tree of an unreaped child that was not started
// here: the child, its process group, and every descendant of those by
// parent pid.
std::vector<procfs::Stat> TreeMembers(Pid root) {
  const Pid self = ::getpid();
  const Pid self_group = ::getpgrp();
  std::vector<procfs::Stat> all = procfs::Snapshot();
  std::set<Pid> in;
  for (const auto& st : all) {
    if (st.pid == self) continue;
    if (st.pid == root || (st.pgid == root && root != self_group)) in.insert(st.pid);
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

// Whether pid is a child of this process that nobody reaped yet (running or
// a zombie): only then does the pid surely still name that child.
bool IsUnreapedChild(Pid pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0;
}

}  // namespace

void KillProcessTree(Pid pid, std::chrono::milliseconds grace) {
  if (pid < 1 || pid == ::getpid()) return;
  if (auto tree = FindTree(pid)) {
    tree->Stop(grace);
    return;
  }
  if (!IsUnreapedChild(pid)) return;
  auto members = TreeMembers(pid);
  SignalAll(pid, members, SIGTERM);
  SignalAll(pid, members, SIGCONT);  // a stopped process must run to see SIGTERM
  const auto deadline = Clock::now() + grace;
  std::set<Pid> told;
  for (const auto& st : members) told.insert(st.pid);
  while (!members.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    members = TreeMembers(pid);
    for (const auto& st : members) {
      if (told.insert(st.pid).second) {
        ::kill(static_cast<pid_t>(st.pid), SIGTERM);
        ::kill(static_cast<pid_t>(st.pid), SIGCONT);
      }
    }
  }
  for (int round = 0; round < 50 && !members.empty(); ++round) {
    SignalAll(pid, members, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    members = TreeMembers(pid);
  }
}

void ReapOrphans() {
  const Pid self = ::getpid();
  const Pid self_group = ::getpgrp();
  std::lock_guard<std::mutex> lock(g_owned_mu);
  if (g_in_flight > 0) return;  // a keeper not registered yet may be among them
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

base::Result<int> OpenStdioFile(int i, const Stdio& s) {
  const int flags = i == 0 ? O_RDONLY : (O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC));
  const int fd = ::open(s.path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) {
    base::Error e = base::Error::FromErrno(errno, "open " + s.path);
    return errno == ENOENT ? base::Error::New(e.message(), "not_found") : e;
  }
  return fd;
}

std::unique_ptr<PipeEnd> AdoptPipeEnd(int fd) { return std::make_unique<FdPipe>(fd); }

ExitStatus ExitStatusOfWait(int wait_status) { return DecodeWaitStatus(wait_status); }

}  // namespace platform
