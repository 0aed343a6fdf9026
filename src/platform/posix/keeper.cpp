#include "platform/posix/keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::keeper {
namespace {

// ---------------------------------------------------------------- child

// A system call whose error comes back as its result (-errno), never
// through errno: a keeper made by the spawner shares errno's memory with
// the spawner and every other such keeper, and their failed calls may
// write it at any moment.
long Raw(long n, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0) {
#if defined(__x86_64__)
  long ret;
  register long r10 __asm__("r10") = a3;
  register long r8 __asm__("r8") = a4;
  register long r9 __asm__("r9") = a5;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a0), "S"(a1), "d"(a2), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a0;
  register long x1 __asm__("x1") = a1;
  register long x2 __asm__("x2") = a2;
  register long x3 __asm__("x3") = a3;
  register long x4 __asm__("x4") = a4;
  register long x5 __asm__("x5") = a5;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory", "cc");
  return x0;
#else
  long r = ::syscall(n, a0, a1, a2, a3, a4, a5);
  return r == -1 ? -errno : r;
#endif
}

// The error of a Raw result (0: it succeeded).
int ErrOf(long r) { return r < 0 && r > -4096 ? static_cast<int>(-r) : 0; }

long Arg(const void* p) { return reinterpret_cast<long>(p); }

[[noreturn]] void ChildFail(int report_fd, int stage, int err, int step = -1) {
  ExecReport r{stage, err, step};
  ssize_t ignored = ::write(report_fd, &r, sizeof r);
  (void)ignored;
  ::_exit(127);
}

// Closes every descriptor from `low` to `high` (both included).
void CloseRange(int low, int high) {
  if (low > high) return;
#if defined(SYS_close_range)
  if (::syscall(SYS_close_range, static_cast<unsigned>(low), static_cast<unsigned>(high), 0) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (long fd = low; fd < max && fd <= high; ++fd) ::close(static_cast<int>(fd));
}

void CloseFrom(int low) { CloseRange(low, ~0U >> 1); }

// The signals the keeper ignores (every other one has the default
// disposition: a keeper made by the spawner has it from the spawner, a
// forked one sets it first thing), and those it reads from its signal
// descriptor, blocked.
constexpr int kKeeperIgnored[] = {SIGPIPE, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int kKeeperHandled[] = {SIGCHLD, SIGTERM, SIGHUP};

// The keeper's ignored signals back to the default, then nothing blocked:
// the program starts as if from a plain process.
void ResetSignals() {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s : kKeeperIgnored) sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}


// The child's own /proc entry, or its whole private /proc, added to a
// Landlock rule set (a kCallOwnProcRule call). The entry stays open past
// exec: the rule names that entry, and an entry nobody holds may be made
// anew on its next use.
int OwnProcRule(long ruleset, long access, bool whole) {
#if !defined(SYS_landlock_add_rule)
  (void)ruleset;
  (void)access;
  (void)whole;
  return ENOSYS;
#else
  static const char kSelf[] = "/proc/self";
  static const char kWhole[] = "/proc";
  const long fd = Raw(SYS_openat, AT_FDCWD, Arg(whole ? kWhole : kSelf), O_PATH | O_DIRECTORY);
  if (int err = ErrOf(fd); err != 0) return err;
  struct {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
  } __attribute__((packed)) rule{static_cast<std::uint64_t>(access), static_cast<std::int32_t>(fd)};
  constexpr long kRulePathBeneath = 1;
  return ErrOf(Raw(SYS_landlock_add_rule, ruleset, kRulePathBeneath, Arg(&rule), 0));
#endif
}

// The child: its own process group, its streams on 0-2, every other
// descriptor closed on exec, its folder, the caller's steps, then the
// program. It runs in the keeper's memory (see StartChild): it writes
// nothing but its own stack, and takes the errors it reports from the
// calls' results.
[[noreturn]] void ChildExec(const Args& a, const int src[3], int report_fd) {
  ResetSignals();
  setpgid(0, 0);

  // First lift every source above 2 so that no dup below overwrites a
  // source still needed.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = -1;
    if (src[i] < 0) continue;
    const long r = Raw(SYS_fcntl, src[i], F_DUPFD_CLOEXEC, 3);
    if (ErrOf(r) == 0) {
      moved[i] = static_cast<int>(r);
    } else if (ErrOf(r) != EBADF) {
      ChildFail(report_fd, 3, ErrOf(r));
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (moved[i] < 0) {
      Raw(SYS_close, i);
    } else if (int err = ErrOf(Raw(SYS_dup3, moved[i], i, 0)); err != 0) {
      ChildFail(report_fd, 3, err);
    }
  }
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  if (Raw(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
#endif
  {
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) {
      const long fl = Raw(SYS_fcntl, fd, F_GETFD);
      if (fl >= 0 && !(fl & FD_CLOEXEC)) Raw(SYS_fcntl, fd, F_SETFD, fl | FD_CLOEXEC);
    }
  }
  if (a.dir != nullptr) {
    if (int err = ErrOf(Raw(SYS_chdir, Arg(a.dir))); err != 0) ChildFail(report_fd, 1, err);
  }
  for (std::size_t i = 0; i < a.nsteps; ++i) {
    int err = 0;
    if (a.step_ncalls[i] == 0) {
      err = a.steps[i]->Apply();  // only in a forked keeper: the spawner carries no code
    } else {
      for (std::size_t k = 0; k < a.step_ncalls[i] && err == 0; ++k) {
        const ChildCall& c = a.step_calls[i][k];
        // A rule over the whole /proc is for a /proc of the start's own
        // only: the system's would open every process's entries.
        const bool whole = c.args[2] != 0;
        err = c.number == kCallOwnProcRule
                  ? (whole && a.private_proc == 0 ? EPERM : OwnProcRule(c.args[0], c.args[1], whole))
                  : ErrOf(Raw(c.number, c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5]));
      }
    }
    if (err != 0) ChildFail(report_fd, 4, err, static_cast<int>(i));
  }
  const int err = ErrOf(Raw(SYS_execve, Arg(a.path), Arg(a.argv), Arg(a.envp)));
  ChildFail(report_fd, 2, err != 0 ? err : ENOEXEC);
}

struct Dirent64 {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

struct ChildStart {
  const Args* a;
  const int* src;
  int report_fd;
};

// The first function of a process that clone starts on a stack of its
// own. Uninstrumented: before a call that never returns the address
// sanitizer looks for the thread's stack, does not find this one, and
// writes a warning to whatever the process's standard error is then.
#if defined(__SANITIZE_ADDRESS__)
#define VT_CLONE_ENTRY __attribute__((no_sanitize("address")))
#else
#define VT_CLONE_ENTRY
#endif

VT_CLONE_ENTRY int ChildEntry(void* p) {
  const auto* c = static_cast<const ChildStart*>(p);
  ChildExec(*c->a, c->src, c->report_fd);
}

// ---------------------------------------------------------------- private /proc

// Writes `len` bytes of `text` to the file at `path` in one call; 0 or the
// error.
int WriteWhole(const char* path, const char* text, std::size_t len) {
  const long fd = Raw(SYS_openat, AT_FDCWD, Arg(path), O_WRONLY | O_CLOEXEC);
  if (int err = ErrOf(fd); err != 0) return err;
  const long n = Raw(SYS_write, fd, Arg(text), static_cast<long>(len));
  Raw(SYS_close, fd);
  if (int err = ErrOf(n); err != 0) return err;
  return n == static_cast<long>(len) ? 0 : EIO;
}

// Appends the decimal digits of `v` (positive) to `out` at `pos`; the new
// end.
int AppendNumber(char* out, int pos, long v) {
  char digits[20];
  int nd = 0;
  for (; v > 0 && nd < 20; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
  while (nd > 0) out[pos++] = digits[--nd];
  return pos;
}

// Appends `text` to `out` at `pos`; the new end.
int AppendText(char* out, int pos, const char* text) {
  for (; *text != '\0'; ++text) out[pos++] = *text;
  return pos;
}

// "<id> <id> 1\n" into `out` (room for 40 bytes); its length.
std::size_t SelfMapLine(unsigned id, char* out) {
  int n = 0;
  for (int twice = 0; twice < 2; ++twice) {
    n = id == 0 ? AppendText(out, n, "0") : AppendNumber(out, n, id);
    out[n++] = ' ';
  }
  return static_cast<std::size_t>(AppendText(out, n, "1\n"));
}

// What the init and the keeper share (the init runs in the keeper's
// memory): the keeper's word on the identity maps it writes as root (1:
// written; an errno below 0: failed), the program's pid as the init
// numbers it once the program's process exists (-1: none could be made),
// and its wait status once the init reaped it.
struct InitState {
  int maps = 0;
  int runtime_pid = 0;
  int reaped = 0;
  int status = 0;
};

struct InitStart {
  const Args* a;
  const int* src;
  int report_fd;
  InitState* state;
  char* runtime_stack_top;  // the lower half of the init's own stack
  unsigned uid, gid;
  // The keeper maps every user and group to itself (it runs as root); else
  // the init maps its own only.
  bool mapped_by_keeper;
};

void Publish(int* word, int value) {
  __atomic_store_n(word, value, __ATOMIC_RELEASE);
  Raw(SYS_futex, Arg(word), FUTEX_WAKE, 1);
}

long long InitNowMs() {
  timespec ts{};
  Raw(SYS_clock_gettime, CLOCK_MONOTONIC, Arg(&ts));
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The signals the init passes on to every other process of its namespace,
// and SIGCHLD, as the kernel's signal mask (bit n-1 for signal n).
constexpr int kInitPassedOn[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
std::uint64_t InitSignalMask() {
  std::uint64_t m = 1ull << (SIGCHLD - 1);
  for (int s : kInitPassedOn) m |= 1ull << (s - 1);
  return m;
}

// The first process of the namespaces (pid 1 there): it makes the private
// /proc, starts the program's process, passes the stop signals it gets on
// to every process of the namespace, and reaps whatever is orphaned there.
// Once the program's process ended it hands its status to the keeper,
// stops what the program left behind as the keeper would (SIGTERM, SIGKILL
// after a short grace: the namespace ends with its first process) and
// exits. Every signal stays blocked from the keeper on; the init reads its
// own from a descriptor.
[[noreturn]] void InitMain(const InitStart& s) {
  Raw(SYS_setpgid, 0, 0);
  int err = 0;
  if (s.mapped_by_keeper) {
    int word;
    while ((word = __atomic_load_n(&s.state->maps, __ATOMIC_ACQUIRE)) == 0) {
      Raw(SYS_futex, Arg(&s.state->maps), FUTEX_WAIT, 0, 0);
    }
    err = word < 0 ? -word : MountOwnProc();
  } else {
    err = EnterPrivateProc(s.uid, s.gid);
  }
  if (err != 0) {
    Publish(&s.state->runtime_pid, -1);
    ChildFail(s.report_fd, 5, err);
  }
  const std::uint64_t mask = InitSignalMask();
  const long sig_fd = Raw(SYS_signalfd4, -1, Arg(&mask), sizeof mask, SFD_CLOEXEC);
  if (ErrOf(sig_fd) != 0) {
    Publish(&s.state->runtime_pid, -1);
    ChildFail(s.report_fd, 5, ErrOf(sig_fd));
  }
  // The program's process leads a group of its own, as without the
  // namespaces: its pid is its group's id.
  const ChildStart start{s.a, s.src, s.report_fd};
  const pid_t runtime = ::clone(ChildEntry, s.runtime_stack_top, CLONE_VM | SIGCHLD, const_cast<ChildStart*>(&start));
  if (runtime < 0) {
    Publish(&s.state->runtime_pid, -1);
    ChildFail(s.report_fd, 5, EAGAIN);
  }
  Publish(&s.state->runtime_pid, runtime);
  // The program's process has its own copies of the streams and the
  // report pipe.
  const int sfd = static_cast<int>(sig_fd);
  CloseRange(0, sfd - 1);
  CloseFrom(sfd + 1);

  bool ended = false;
  long long deadline = 0;
  for (;;) {
    for (;;) {
      int st = 0;
      const long r = Raw(SYS_wait4, -1, Arg(&st), WNOHANG, 0);
      if (r <= 0) {
        if (ended && r < 0) ::_exit(0);  // nothing of the namespace is left
        break;
      }
      if (r == runtime && !ended) {
        s.state->status = st;
        __atomic_store_n(&s.state->reaped, 1, __ATOMIC_RELEASE);
        ended = true;
        deadline = InitNowMs() + kLeftoverGraceMs;
        Raw(SYS_kill, -1, SIGTERM);
        Raw(SYS_kill, -1, SIGCONT);  // a stopped process must run to see SIGTERM
      }
    }
    long long wait_ms = -1;
    if (ended) {
      wait_ms = deadline - InitNowMs();
      if (wait_ms <= 0) ::_exit(0);  // the rest ends with the namespace
    }
    pollfd p{sfd, POLLIN, 0};
    timespec ts{static_cast<time_t>(wait_ms / 1000), static_cast<long>(wait_ms % 1000) * 1000000};
    Raw(SYS_ppoll, Arg(&p), 1, wait_ms < 0 ? 0 : Arg(&ts), 0, 0);
    signalfd_siginfo info[8];
    const long got = Raw(SYS_read, sfd, Arg(info), sizeof info);
    for (long i = 0; got > 0 && i < got / static_cast<long>(sizeof info[0]); ++i) {
      const int signo = static_cast<int>(info[i].ssi_signo);
      if (signo != SIGCHLD) Raw(SYS_kill, -1, signo);
    }
  }
}

VT_CLONE_ENTRY int InitEntry(void* p) { InitMain(*static_cast<const InitStart*>(p)); }

// Room for the child's stack: its few frames, bigger under the address
// sanitizer, with room to spare.
constexpr std::size_t kChildStack = 256 * 1024;

// The top of the child's stack: the slot's, or one mapped for a forked
// keeper (kept for its life); null when none could be mapped.
char* ChildStackTop(const Args& a) {
  char* top = a.shared != nullptr ? a.shared->child_stack_top : nullptr;
  if (top == nullptr) {
    void* stack = mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return nullptr;
    top = static_cast<char*>(stack) + kChildStack;
  }
  return top;
}

// Starts the child in the keeper's own memory, as vfork does, but without
// waiting for its exec: the keeper (a copy of its owner, however large) is
// not copied a second time, and the child's exec has no copied memory to
// tear down. The child reads `start` and what it leads to, and runs on its
// own stack, until it executed the program or ended; the system clears
// `*tid` then. The keeper changes none of that meanwhile (it runs on its
// own stack and touches only its own descriptors). -1 with errno when no
// child could be made. A forked keeper maps the child's stack and keeps it
// for its life; a keeper of the spawner has one in its slot.
pid_t StartChild(const Args& a, const ChildStart* start, int* tid) {
  char* top = ChildStackTop(a);
  if (top == nullptr) return -1;
  return ::clone(ChildEntry, top, CLONE_VM | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD,
                 const_cast<ChildStart*>(start), tid, nullptr, tid);
}

// StartChild for a private /proc: the child is the init of new namespaces
// (InitMain), on the upper half of the child's stack; the program's process
// it starts runs on the lower half until its exec. Only a keeper forked
// from its owner takes such a start (the spawner does not carry it).
pid_t StartInit(const Args& a, InitStart* start, int* tid) {
  char* top = ChildStackTop(a);
  if (top == nullptr) return -1;
  start->runtime_stack_top = top - kChildStack / 2;
  return ::clone(InitEntry, top,
                 CLONE_VM | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID |
                     SIGCHLD,
                 start, tid, nullptr, tid);
}

// The pid of the init's only child as this process numbers it (the first
// entry of the init's children list), or `init` itself when it has none
// (it failed before) or the list cannot be read.
pid_t RuntimePidOf(pid_t init) {
  char path[80];
  int pos = AppendText(path, 0, "/proc/");
  pos = AppendText(path, AppendNumber(path, pos, init), "/task/");
  pos = AppendText(path, AppendNumber(path, pos, init), "/children");
  path[pos] = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return init;
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  long pid = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pid = pid * 10 + (buf[i] - '0');
  return pid > 0 ? static_cast<pid_t>(pid) : init;
}

// A root keeper's maps for the namespaces of its init: every user and
// group to itself, so that the program keeps root's reach over files of
// every owner (an unprivileged process may map only its own). 1, or the
// errno below 0.
int WriteWholeMaps(pid_t init) {
  static const char kWhole[] = "0 0 4294967295\n";
  for (const char* file : {"/uid_map", "/gid_map"}) {
    char path[64];
    const int pos = AppendText(path, AppendNumber(path, AppendText(path, 0, "/proc/"), init), file);
    path[pos] = '\0';
    if (int err = WriteWhole(path, kWhole, sizeof kWhole - 1); err != 0) return -err;
  }
  return 1;
}

// Waits until the init started the program's process or ended; the pid to
// report for the start.
pid_t AwaitRuntime(pid_t init, InitState& state) {
  for (;;) {
    const int word = __atomic_load_n(&state.runtime_pid, __ATOMIC_ACQUIRE);
    if (word != 0) return word > 0 ? RuntimePidOf(init) : init;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(init), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == init) {
      return init;
    }
    timespec ts{0, 1000000};
    Raw(SYS_futex, Arg(&state.runtime_pid), FUTEX_WAIT, 0, Arg(&ts));
  }
}

// Removes the folder at `path` with everything in it, never following a
// link: each level is opened relative to the one above (O_NOFOLLOW), and
// entries go with unlinkat. Levels deeper than kMaxDepth stay (and so the
// folders above them). Only system calls whose errors come back as results
// (errno is shared with the spawner), on this stack.
constexpr int kMaxDepth = 48;

void ClearFolder(int dir, int depth) {
  alignas(8) char buf[1024];
  // Entries go while the listing is read: read again from the start until
  // a pass removes nothing.
  for (bool removed = true; removed;) {
    removed = false;
    Raw(SYS_lseek, dir, 0, SEEK_SET);
    for (;;) {
      const long got = Raw(SYS_getdents64, dir, Arg(buf), sizeof buf);
      if (got <= 0) break;
      for (long off = 0; off < got;) {
        auto* d = reinterpret_cast<Dirent64*>(buf + off);
        off += d->d_reclen;
        const char* n = d->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        const int err = ErrOf(Raw(SYS_unlinkat, dir, Arg(n), 0));
        if (err == 0) {
          removed = true;
          continue;
        }
        if (err != EISDIR || depth >= kMaxDepth) continue;
        const long sub = Raw(SYS_openat, dir, Arg(n), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (ErrOf(sub) != 0) continue;
        ClearFolder(static_cast<int>(sub), depth + 1);
        Raw(SYS_close, sub);
        if (ErrOf(Raw(SYS_unlinkat, dir, Arg(n), AT_REMOVEDIR)) == 0) removed = true;
      }
    }
  }
}

void RemoveOwnedFolder(const char* path) {
  if (path == nullptr || path[0] != '/') return;
  if (ErrOf(Raw(SYS_unlinkat, AT_FDCWD, Arg(path), AT_REMOVEDIR)) == 0) return;  // most are left empty
  const long dir = Raw(SYS_openat, AT_FDCWD, Arg(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (ErrOf(dir) != 0) return;
  ClearFolder(static_cast<int>(dir), 1);
  Raw(SYS_close, dir);
  Raw(SYS_unlinkat, AT_FDCWD, Arg(path), AT_REMOVEDIR);
}

// ---------------------------------------------------------------- keeper state

// Descriptor slots of the keeper, from Args::slot_base on: the child's
// three streams, the exec report, the status pipe and the command pipe.
struct Slots {
  int src, report, status, cmd, first_free;
  explicit Slots(int base) : src(base), report(base + 3), status(base + 4), cmd(base + 5), first_free(base + 6) {}
};

constexpr long kPidLimit = 1L << 22;  // the kernel's PID_MAX_LIMIT
constexpr std::size_t kMaxEntries = 1u << 18;


void Send(int fd, std::int32_t type, std::int32_t value, std::int64_t pid) {
  Msg m{type, value, pid};
  ssize_t n;
  do {
    n = ::write(fd, &m, sizeof m);
  } while (n < 0 && errno == EINTR);
}

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Entry {
  int pid;
  int ppid;
  unsigned long long start;
};

// Scratch memory of the tree scans, mapped when the keeper first stops a
// tree (most keepers never do: their child ends and leaves nothing).
struct Scratch {
  Entry* entries = nullptr;
  std::size_t n = 0;
  unsigned char* member = nullptr;  // bitmap by pid
  unsigned char* told = nullptr;    // bitmap by pid: SIGTERM sent
  int proc_fd = -1;
  Shared* shared = nullptr;  // where the spawner learns of the mapping
};

bool Bit(const unsigned char* m, long pid) {
  return pid > 0 && pid < kPidLimit && (m[pid >> 3] & (1u << (pid & 7))) != 0;
}
void SetBit(unsigned char* m, long pid, bool on) {
  if (pid <= 0 || pid >= kPidLimit) return;
  if (on) m[pid >> 3] = static_cast<unsigned char>(m[pid >> 3] | (1u << (pid & 7)));
  else m[pid >> 3] = static_cast<unsigned char>(m[pid >> 3] & ~(1u << (pid & 7)));
}

// One mapping: the entries, then the two bitmaps.
constexpr std::size_t kScratchBytes = kMaxEntries * sizeof(Entry) + 2 * (kPidLimit / 8);

bool MapScratch(Scratch& s) {
  if (s.proc_fd >= 0) return true;
  if (s.entries == nullptr) {
    void* m = mmap(nullptr, kScratchBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    if (s.shared != nullptr) {
      s.shared->scratch_len = kScratchBytes;
      __atomic_store_n(&s.shared->scratch, m, __ATOMIC_RELEASE);
    }
    s.entries = static_cast<Entry*>(m);
    s.member = static_cast<unsigned char*>(m) + kMaxEntries * sizeof(Entry);
    s.told = s.member + kPidLimit / 8;
  }
  s.proc_fd = ::open("/proc", O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  return s.proc_fd >= 0;
}

// A keeper in the spawner's memory gives its scratch back before it ends.
void UnmapScratch(Scratch& s) {
  if (s.shared == nullptr || s.entries == nullptr) return;
  __atomic_store_n(&s.shared->scratch, static_cast<void*>(nullptr), __ATOMIC_RELEASE);
  munmap(s.entries, kScratchBytes);
  s.entries = nullptr;
}

// Reads ppid (field 4) and start time (field 22) of /proc/<pid>/stat.
bool ReadStat(long pid, int* ppid, unsigned long long* start) {
  char path[32] = "/proc/";
  char digits[24];
  int nd = 0;
  for (long v = pid; v > 0 && nd < 20; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
  int pos = 6;
  while (nd > 0) path[pos++] = digits[--nd];
  std::memcpy(path + pos, "/stat", 6);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The name (field 2) may hold blanks and parentheses: count from the last ')'.
  char* p = nullptr;
  for (ssize_t i = n - 1; i >= 0; --i) {
    if (buf[i] == ')') {
      p = buf + i + 1;
      break;
    }
  }
  if (p == nullptr) return false;
  int field = 2;
  unsigned long long value = 0;
  bool in = false;
  for (; *p != '\0'; ++p) {
    if (*p == ' ' || *p == '\n') {
      if (in) {
        if (field == 4) *ppid = static_cast<int>(value);
        if (field == 22) {
          *start = value;
          return true;
        }
      }
      in = false;
      continue;
    }
    if (!in) {
      in = true;
      ++field;
      value = 0;
    }
    if (*p >= '0' && *p <= '9') value = value * 10 + static_cast<unsigned long long>(*p - '0');
  }
  if (in && field == 22) {
    *start = value;
    return true;
  }
  return false;
}

// Lists every process and marks this keeper's descendants in `member`.
void ScanTree(Scratch& s, long self) {
  s.n = 0;
  ::lseek(s.proc_fd, 0, SEEK_SET);
  alignas(8) char buf[16384];
  for (;;) {
    long got = ::syscall(SYS_getdents64, s.proc_fd, buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      auto* d = reinterpret_cast<Dirent64*>(buf + off);
      off += d->d_reclen;
      long pid = 0;
      const char* c = d->d_name;
      if (*c < '1' || *c > '9') continue;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid == self || s.n >= kMaxEntries) continue;
      Entry e{static_cast<int>(pid), 0, 0};
      if (ReadStat(pid, &e.ppid, &e.start)) s.entries[s.n++] = e;
    }
  }
  SetBit(s.member, self, true);
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < s.n; ++i) {
      const Entry& e = s.entries[i];
      if (!Bit(s.member, e.pid) && Bit(s.member, e.ppid)) {
        SetBit(s.member, e.pid, true);
        grew = true;
      }
    }
  }
}

void ClearMembers(Scratch& s, long self) {
  for (std::size_t i = 0; i < s.n; ++i) SetBit(s.member, s.entries[i].pid, false);
  SetBit(s.member, self, false);
}

// Signals one member of the tree. A child of the keeper cannot be reaped by
// anyone else, so its pid is safe; a deeper descendant is signalled through
// a pidfd, after checking that the pid still names the process scanned.
void SignalMember(const Entry& e, long self, int sig) {
  if (e.ppid == self) {
    ::kill(e.pid, sig);
    return;
  }
  int ppid = 0;
  unsigned long long start = 0;
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  long fd = ::syscall(SYS_pidfd_open, e.pid, 0);
  if (fd >= 0) {
    if (ReadStat(e.pid, &ppid, &start) && start == e.start) {
      ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), sig, nullptr, 0);
    }
    ::close(static_cast<int>(fd));
    return;
  }
  if (errno != ENOSYS) return;  // gone
#endif
  if (ReadStat(e.pid, &ppid, &start) && start == e.start) ::kill(e.pid, sig);
}

// Sends `sig` to every member of the tree (SIGTERM with a SIGCONT, once per
// process unless `again`).
void SignalTree(Scratch& s, long self, pid_t child, bool child_reaped, int sig) {
  // While the child is not reaped its pid (and so its group id) cannot be
  // reused: the group catches what it forks right now.
  if (!child_reaped) {
    ::kill(-child, sig);
    if (sig == SIGTERM) ::kill(-child, SIGCONT);
  }
  // Without the scan's memory only the group is signalled (the next round
  // tries again).
  if (!MapScratch(s)) return;

  ScanTree(s, self);
  for (std::size_t i = 0; i < s.n; ++i) {
    const Entry& e = s.entries[i];
    if (!Bit(s.member, e.pid)) continue;
    if (sig == SIGTERM) {
      if (Bit(s.told, e.pid)) continue;
      SetBit(s.told, e.pid, true);
      SignalMember(e, self, SIGTERM);
      SignalMember(e, self, SIGCONT);  // a stopped process must run to see SIGTERM
    } else {
      SignalMember(e, self, sig);
    }
  }
  ClearMembers(s, self);
}

// Moves the descriptors the keeper needs to its slots and closes every
// other one but those the child steps use: the keeper does not exec, so
// close-on-exec does not protect the pipes of other starts running at the
// same time.
bool ArrangeDescriptors(const Args& a, const Slots& slot, int src[3]) {
  const int wanted[6] = {a.src[0], a.src[1], a.src[2], a.exec_report_w, a.status_w, a.cmd_r};
  // A stream on 0-2 stays where it is (the child lifts it itself); -1 stays
  // closed; everything else goes to its slot.
  bool slotted[6];
  int tmp[6];
  for (int i = 0; i < 6; ++i) {
    slotted[i] = wanted[i] >= 0 && (i >= 3 || wanted[i] >= 3);
    tmp[i] = -1;
    if (slotted[i]) {
      tmp[i] = fcntl(wanted[i], F_DUPFD_CLOEXEC, slot.first_free + 64);
      if (tmp[i] < 0) return false;
    }
  }
  for (int i = 0; i < 6; ++i) {
    if (!slotted[i]) {
      ::close(slot.src + i);  // may still hold a descriptor of this process
      continue;
    }
    if (dup2(tmp[i], slot.src + i) < 0) return false;
    fcntl(slot.src + i, F_SETFD, FD_CLOEXEC);
  }
  for (int i = 0; i < 3; ++i) src[i] = slotted[i] ? slot.src + i : wanted[i];
  // Below the slots only the steps' own descriptors (and the streams on
  // 0-2) stay; the slot base lies above every one of them. The gaps
  // between them go a range at a time: a busy owner has many descriptors
  // open below a step's.
  for (int low = 3; low < slot.src;) {
    int next = slot.src;  // the lowest kept descriptor from `low` on
    for (std::size_t k = 0; k < a.nkeep; ++k) {
      if (a.keep_fds[k] >= low && a.keep_fds[k] < next) next = a.keep_fds[k];
    }
    CloseRange(low, next - 1);
    low = next + 1;
  }
  CloseFrom(slot.first_free);
  return true;
}

}  // namespace

int EnterPrivateProc(unsigned uid, unsigned gid) {
  static const char kDeny[] = "deny";
  // Without this the group map cannot be written by an unprivileged
  // process; a kernel without the file needs nothing.
  if (int err = WriteWhole("/proc/self/setgroups", kDeny, sizeof kDeny - 1); err != 0 && err != ENOENT) return err;
  char line[40];
  if (int err = WriteWhole("/proc/self/uid_map", line, SelfMapLine(uid, line)); err != 0) return err;
  if (int err = WriteWhole("/proc/self/gid_map", line, SelfMapLine(gid, line)); err != 0) return err;
  return MountOwnProc();
}

int MountOwnProc() {
  static const char kRoot[] = "/";
  if (int err = ErrOf(Raw(SYS_mount, 0, Arg(kRoot), 0, MS_REC | MS_PRIVATE, 0)); err != 0) return err;
  static const char kProc[] = "proc";
  static const char kProcDir[] = "/proc";
  static const char kHide[] = "hidepid=2";
  return ErrOf(Raw(SYS_mount, Arg(kProc), Arg(kProcDir), Arg(kProc), MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY,
                   Arg(kHide)));
}

void BlockAllSignals(sigset_t* old) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, old);
}

[[noreturn]] void Main(const Args& a) {
  // Terminal signals go to the foreground group, never to a keeper. Every
  // signal stays blocked until the keeper reads its own from a descriptor
  // (a handler would need a global, which keepers in the spawner's memory
  // would share). A detached keeper leaves its owner's session too, so that
  // nothing aimed at the owner's session or group (a closing terminal among
  // them) reaches it.
  if (a.detached == 0 || ::setsid() < 0) setpgid(0, 0);
  if (a.shared == nullptr) {
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
  }
  struct sigaction ign;
  std::memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  for (int s : kKeeperIgnored) sigaction(s, &ign, nullptr);

  const Slots slot(a.slot_base);
  int src[3];
  const long self = ::syscall(SYS_getpid);
  if (!ArrangeDescriptors(a, slot, src)) {
    Send(a.status_w, kStartFailed, errno, self);
    ::_exit(1);
  }
  sigset_t handled;
  sigemptyset(&handled);
  for (int s : kKeeperHandled) sigaddset(&handled, s);
  int sig_fd = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sig_fd >= 0 && sig_fd < 3) {
    // A standard stream left closed: the keeper puts the null device there
    // once the child runs.
    const int high = fcntl(sig_fd, F_DUPFD_CLOEXEC, 3);
    ::close(sig_fd);
    sig_fd = high;
  }
  if (sig_fd < 0 || prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    Send(slot.status, kStartFailed, errno, self);
    ::_exit(1);
  }
  Scratch scratch;
  scratch.shared = a.shared;

  // Started with every signal blocked (as this process still is); it resets
  // the keeper's dispositions before it unblocks them, makes its group and
  // executes the program while the keeper goes on: what it reads (the
  // arguments, `start`, `src`) stays where it is for the keeper's life.
  int own_tid = 0;
  int* const child_tid = a.shared != nullptr ? &a.shared->child_tid : &own_tid;
  const ChildStart start{&a, src, slot.report};
  InitState init_state;
  const bool as_root = ::geteuid() == 0;
  InitStart init_start{&a,
                       src,
                       slot.report,
                       &init_state,
                       nullptr,
                       static_cast<unsigned>(::geteuid()),
                       static_cast<unsigned>(::getegid()),
                       as_root};
  const pid_t child = a.private_proc != 0 ? StartInit(a, &init_start, child_tid) : StartChild(a, &start, child_tid);
  const int child_err = errno;
  sigprocmask(SIG_SETMASK, &handled, nullptr);
  if (child < 0) {
    Send(slot.status, kStartFailed, child_err, self);
    ::_exit(1);
  }
  if (a.private_proc != 0 && init_start.mapped_by_keeper) Publish(&init_state.maps, WriteWholeMaps(child));
  // The pid the owner knows the start by: the program's.
  const pid_t root = a.private_proc != 0 ? AwaitRuntime(child, init_state) : child;
  // Written before the keeper lets go of the exec report: once that pipe
  // ends for the owner, this message is there.
  Send(slot.status, kStarted, static_cast<std::int32_t>(self), root);
  // The child holds its own copies (and the steps' descriptors were for
  // the child alone).
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= slot.src) ::close(src[i]);
  }
  for (std::size_t k = 0; k < a.nkeep; ++k) ::close(a.keep_fds[k]);
  ::close(slot.report);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    for (int i = 0; i < 3; ++i) dup2(null_fd, i);
    ::close(null_fd);
  }
  auto end = [&](int code) {
    UnmapScratch(scratch);
    ::_exit(code);
  };

  bool child_reaped = false;
  int child_status = 0;
  bool stopping = false;
  bool killing = false;
  long long deadline = 0;
  bool cmd_open = true;

  auto begin_stop = [&](int grace_ms) {
    long long until = NowMs() + (grace_ms < 0 ? 0 : grace_ms);
    if (!stopping) {
      stopping = true;
      deadline = until;
      SignalTree(scratch, self, child, child_reaped, SIGTERM);
    } else if (until < deadline) {
      deadline = until;
    }
  };

  for (;;) {
    bool empty = false;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(-1, &st, WNOHANG);
      if (r > 0) {
        if (r == child) {
          child_reaped = true;
          // An init hands over the status of the program's process.
          const bool handed = a.private_proc != 0 && __atomic_load_n(&init_state.reaped, __ATOMIC_ACQUIRE) != 0;
          child_status = handed ? init_state.status : st;
        }
        continue;
      }
      // No handler runs here, so the call is never interrupted: an error
      // is ECHILD, not one process of the tree is left.
      empty = r < 0;
      break;
    }
    if (child_reaped && empty) {
      // Nothing of the tree is left to use the start's own folder.
      RemoveOwnedFolder(a.owned_folder);
      Send(slot.status, kExited, child_status, root);
      end(0);
    }
    // What the child left running ends with it.
    if (child_reaped && !stopping) begin_stop(kLeftoverGraceMs);
    if (stopping) {
      if (!killing && NowMs() >= deadline) killing = true;
      SignalTree(scratch, self, child, child_reaped, killing ? SIGKILL : SIGTERM);
    }

    pollfd fds[2] = {{sig_fd, POLLIN, 0}, {cmd_open ? slot.cmd : -1, POLLIN, 0}};
    int timeout = stopping ? 10 : -1;
    int n = ::poll(fds, 2, timeout);
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      signalfd_siginfo info[8];
      ssize_t got;
      while ((got = ::read(sig_fd, info, sizeof info)) > 0) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof info[0]; ++i) {
          const auto signo = static_cast<int>(info[i].ssi_signo);
          // A hang-up reaches a detached tree's keeper only when aimed at it.
          if (signo == SIGCHLD || (signo == SIGHUP && a.detached != 0)) continue;
          begin_stop(kSignalledGraceMs);
        }
      }
    }
    if (cmd_open && fds[1].revents != 0) {
      Cmd c{};
      const ssize_t got = ::read(slot.cmd, &c, sizeof c);
      if (got == static_cast<ssize_t>(sizeof c) && c.type == kStop) {

        begin_stop(c.grace_ms);
      } else if (got <= 0) {
        // The owner closed its end or went away: nobody is left to stop
        // this tree or to wait for it. A detached tree runs on; the keeper
        // still ends what the child leaves behind.
        ::close(slot.cmd);
        cmd_open = false;
        if (a.detached == 0) begin_stop(kOwnerGoneGraceMs);
      }
    }
  }
}

}  // namespace platform::keeper
