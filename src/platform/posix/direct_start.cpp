/*
 * Starts a program with posix_spawn and gives back a handle that owns the child until it is
 * reaped. StartDirect settles the environment, checks the spec, finds the program, and has
 * PlanStream record what the child must do for each standard stream. After the spawn the child's
 * ends are closed here, and the parent's ends move into SpawnedProcess. There Wait and WaitFor
 * both reap through wait4 and store the result with Ended. The mutex guards that result, since a
 * pid must not be waited for or signalled once it has been reaped.
 */
#include "platform/direct_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/fd_pipe.h"
#include "platform/posix/rusage.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The child's ends of its streams, closed in the parent once it started.
struct ChildEnds {
  std::vector<int> fds;
  int Keep(int fd) {
    fds.push_back(fd);
    return fd;
  }
  // Runs on every return from StartDirect, failed or not. A write end left open here would keep
  // the reader of the child's output from ever seeing its end.
  ~ChildEnds() {
    for (int fd : fds) ::close(fd);
  }
};

// Pairs each init with its destroy, so early returns from StartDirect release both. A copy would
// have the same storage destroyed twice.
class SpawnParts {
 public:
  SpawnParts() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnParts(const SpawnParts&) = delete;
  SpawnParts& operator=(const SpawnParts&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

class SpawnedProcess final : public DirectProcess {
 public:
  SpawnedProcess(pid_t pid, std::unique_ptr<PipeEnd> ends[3])
      : pid_(pid), in_(std::move(ends[0])), out_(std::move(ends[1])), err_(std::move(ends[2])) {}

  ~SpawnedProcess() override {
    std::lock_guard<std::mutex> lock(mu_);
    // A set status_ means the child is reaped and its pid may already belong to another process,
    // so no signal is sent.
    if (status_) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    // Reaps the killed child, which would otherwise stay behind as a zombie.
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }

  Pid pid() const override { return pid_; }
  // Ownership goes to the caller; a second call gives null.
  std::unique_ptr<PipeEnd> TakeStdin() override { return std::move(in_); }
  std::unique_ptr<PipeEnd> TakeStdout() override { return std::move(out_); }
  std::unique_ptr<PipeEnd> TakeStderr() override { return std::move(err_); }

  base::Result<ExitStatus> Wait() override {
    std::lock_guard<std::mutex> lock(mu_);
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return *status_;
    int st = 0;
    rusage ru{};
    for (;;) {
      if (::wait4(pid_, &st, 0, &ru) == pid_) break;
      if (errno != EINTR) return base::Error::FromErrno(errno, "wait " + std::to_string(pid_));
    }
    Ended(st, ru);
    return *status_;
  }

  base::Result<std::optional<ExitStatus>> WaitFor(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    // Polls with growing pauses: 200, 400, 800 microseconds and so on, up to 20000. The last sleep
    // is cut to the time left, so a timeout of 1 ms sleeps 200, 400 and then at most 400, and
    // polls once more. A timeout of 0 polls once. An empty optional means the child is still
    // running.
    for (auto pause = std::chrono::microseconds(200);; pause = std::min(pause * 2, std::chrono::microseconds(20000))) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (status_) return std::optional<ExitStatus>(*status_);
        int st = 0;
        rusage ru{};
        const pid_t r = ::wait4(pid_, &st, WNOHANG, &ru);
        if (r == pid_) {
          Ended(st, ru);
          return std::optional<ExitStatus>(*status_);
        }
        // An interrupted call counts as not ended yet, and the loop goes on.
        if (r < 0 && errno != EINTR) return base::Error::FromErrno(errno, "wait " + std::to_string(pid_));
      }
      const auto now = Clock::now();
      if (now >= deadline) return std::optional<ExitStatus>();
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    }
  }

  std::optional<ChildrenUsage> Usage() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return usage_;
  }

  // SIGTERM comes first, and SIGKILL follows if the child has not been reaped within `grace`.
  // Nothing reaps after the SIGKILL here; that is left to Wait, WaitFor or the destructor.
  void KillTree(std::chrono::milliseconds grace) override {
    if (HasEnded()) return;
    ::kill(pid_, SIGTERM);
    auto st = WaitFor(grace);
    if (st.ok() && *st) return;
    ::kill(pid_, SIGKILL);
  }

 private:
  bool HasEnded() {
    std::lock_guard<std::mutex> lock(mu_);
    return status_.has_value();
  }
  // Under mu_.
  void Ended(int wait_status, const rusage& ru) {
    status_ = ExitStatusOfWait(wait_status);
    usage_ = UsageOf(ru);
  }

  pid_t pid_;
  std::unique_ptr<PipeEnd> in_, out_, err_;
  mutable std::mutex mu_;
  // Set together with usage_ by Ended when the child is reaped; both are empty until then.
  std::optional<ExitStatus> status_;
  std::optional<ChildrenUsage> usage_;
};

base::Error CheckSpec(const ProcessSpec& spec, const std::vector<std::string>& env) {
  if (!spec.program.empty() && (!spec.child_steps.empty() || spec.detached || !spec.owned_folder.empty())) {
    return base::Error::New("exec: a direct start takes no child steps, detached start or owned folder", "invalid");
  }
  return CheckStartSpec(spec, env);
}

// Sets up standard stream `i` of the child; the parent's end of a pipe goes
// to `parent_end`.
base::Error PlanStream(int i, const Stdio& s, SpawnParts& parts, ChildEnds& ends,
                       std::unique_ptr<PipeEnd>& parent_end) {
  auto* fa = parts.actions();
  switch (s.kind) {
    case Stdio::Kind::kNull:
      posix_spawn_file_actions_addopen(fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
      return {};
    case Stdio::Kind::kInherit:
      return {};
    case Stdio::Kind::kStdout:
      posix_spawn_file_actions_adddup2(fa, 1, i);
      return {};
    case Stdio::Kind::kFile: {
      auto fd = OpenStdioFile(i, s);
      if (!fd.ok()) return fd.error();
      posix_spawn_file_actions_adddup2(fa, ends.Keep(*fd), i);
      return {};
    }
    case Stdio::Kind::kPipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
      // Both ends are close-on-exec, so the child keeps only the copy dup2 makes at `i`, which
      // does not inherit that flag.
      posix_spawn_file_actions_adddup2(fa, ends.Keep(i == 0 ? p[0] : p[1]), i);
      parent_end = AdoptPipeEnd(i == 0 ? p[1] : p[0]);
      return {};
    }
  }
  return {};
}

// The pointers lead into `strings`, which must outlive the result and stay unchanged. The closing
// null marks the end for the system call.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> v;
  v.reserve(strings.size() + 1);
  for (auto& s : strings) v.push_back(s.data());
  v.push_back(nullptr);
  return v;
}

}  // namespace

base::Result<std::unique_ptr<DirectProcess>> StartDirect(const ProcessSpec& spec, DirectOptions options) {
  std::vector<std::string> env = spec.env ? DedupEnv(*spec.env) : Environ();
  if (auto err = CheckSpec(spec, env); !err.ok()) return err;
  base::Result<std::string> found = ProgramPath(spec.program, env);
  if (!found.ok()) return found.error();
  const std::string& path = *found;

  SpawnParts parts;
  ChildEnds ends;
  std::unique_ptr<PipeEnd> parent_ends[3];
  const Stdio* want[3] = {&spec.in, &spec.out, &spec.err};
  // The order matters: a stream of kind kStdout copies descriptor 1, so for stream 2 to follow
  // stdout, stream 1 must be set up before it.
  for (int i = 0; i < 3; ++i) {
    if (auto err = PlanStream(i, *want[i], parts, ends, parent_ends[i]); !err.ok()) return err;
  }
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(parts.actions(), spec.dir.c_str());
  // This process may ignore SIGPIPE (IgnoreBrokenPipe); the child gets the
  // default back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(parts.attr(), &defaults);
  // The attributes set on parts.attr() take effect only when their flag is set too.
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (options.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(parts.attr(), 0);
  }
  posix_spawnattr_setflags(parts.attr(), flags);

  std::vector<std::string> argv_store = {spec.program};
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv = Pointers(argv_store);
  std::vector<char*> envp = Pointers(env);
  pid_t pid = -1;
  // The error is the return value, not errno. `path` is the file that runs, while argv[0] stays
  // the name as the caller gave it.
  const int rc = ::posix_spawn(&pid, path.c_str(), parts.actions(), parts.attr(), argv.data(), envp.data());
  if (rc != 0) {
    // The failure may come from entering spec.dir as well as from the program, so the message
    // names both.
    std::string what = "fork/exec " + path;
    if (!spec.dir.empty()) what += " (in " + spec.dir + ")";
    base::Error e = base::Error::FromErrno(rc, what);
    if (rc == ENOENT || rc == ENOTDIR) return base::Error::New(e.message(), "not_found");
    if (rc == EACCES || rc == EPERM) return base::Error::New(e.message(), "permission");
    return e;
  }
  return std::unique_ptr<DirectProcess>(std::make_unique<SpawnedProcess>(pid, parent_ends));
}

}  // namespace platform
