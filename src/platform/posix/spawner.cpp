#include "platform/spawner.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/posix/spawner.h"
#include "platform/posix/asan.h"

#if VT_ASAN
#include <sanitizer/asan_interface.h>
#define VT_SLOT_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VT_SLOT_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace platform {
namespace {

// ---------------------------------------------------------------- the request

constexpr std::uint32_t kMagic = 0x76747370;
constexpr int kMaxKeep = 16;
constexpr int kMaxSteps = 16;
constexpr std::size_t kMaxCalls = 64;
// The largest request: arguments and environment of one start (a long
// prompt on the command line included).
constexpr std::uint32_t kMaxBlob = 64u << 20;
// Descriptors of one request: three streams, the keeper's three pipes, the
// folder, the steps' own.
constexpr int kMaxFds = 3 + 3 + 1 + kMaxKeep;

// Sent first, with the descriptors attached: the streams that are open (in
// order), the exec report, status and command pipes, the folder, then each
// kept descriptor. Then `blob_len` bytes: every step's calls (ChildCall
// records), then NUL-terminated strings: the program's path, the
// arguments, the environment, the folder when `has_dir`, and the start's
// own folder when `has_owned`. No answer comes on the socket: the keeper
// (or the spawner, when it could not make one) answers on the status pipe.
struct Header {
  std::uint32_t magic;
  std::uint32_t blob_len;
  std::int32_t has_src[3];
  std::int32_t nkeep;
  std::int32_t keep_num[kMaxKeep];
  std::int32_t slot_base;
  std::int32_t nargv;
  std::int32_t nenv;
  std::int32_t has_dir;
  std::int32_t has_owned;
  std::int32_t nsteps;
  std::int32_t ncalls[kMaxSteps];
  // 0: the keeper keeps the spawner's umask and limits (the owner's when
  // it made the spawner); 1: it takes these.
  std::int32_t has_settings;
  std::int32_t umask;  // -1: leave the spawner's
  struct rlimit limits[RLIM_NLIMITS];
};

// This process's file mode creation mask (read without changing it, which
// other threads could see), or -1.
int CurrentUmask() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* p = std::strstr(buf, "\nUmask:");
  if (p == nullptr) return -1;
  p += 7;
  while (*p == ' ' || *p == '\t') ++p;
  int v = 0;
  for (; *p >= '0' && *p <= '7'; ++p) v = v * 8 + (*p - '0');
  return v;
}

int ThreadCount() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Reads exactly n bytes (0 at once: end of input; -1: error or a short end).
int ReadFull(int fd, void* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, static_cast<char*>(buf) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && got == 0) return 0;
    if (r <= 0) return -1;
    got += static_cast<std::size_t>(r);
  }
  return 1;
}

// ---------------------------------------------------------------- the spawner

// A keeper runs in the spawner's memory, made as a thread would be (no
// copy of the spawner, nothing to tear down when it ends), on the stacks of
// a slot of its own: its own and its child's (the child runs in the
// keeper's memory until its exec), each above a guard page, under the
// slot's control words. A slot is free again once its keeper has ended.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kKeeperStack = 256 * 1024;
constexpr std::size_t kChildStack = 256 * 1024;
constexpr std::size_t kSlotBytes = kPage + kChildStack + kPage + kKeeperStack + kPage;
// Free slots kept for later starts; more are given back.
constexpr int kSpareSlots = 4;

struct KeeperStart {
  const Header* h;
  const int* fds;
  int nfds;
  int sock;
  keeper::Args args;  // everything but the descriptors
};

// One request as the keeper (and its child, until its exec) reads it: the
// slot's own, so that the spawner takes the next request at once.
struct Request {
  Header h;
  int fds[kMaxFds];
  int nfds = 0;
  std::vector<char> blob;
  std::vector<ChildCall> calls;
  std::vector<char*> argv, envp;
  std::vector<const ChildStep*> steps;
  std::vector<const ChildCall*> step_calls;
  std::vector<std::size_t> step_ncalls;
  KeeperStart start;
};

struct Slot {
  // The keeper's thread id while it lives: written when it is made, cleared
  // (and woken) by the system when it ends.
  pid_t tid;
  keeper::Shared shared;
  Request* req;
};

char* SlotBase(Slot* s) { return reinterpret_cast<char*>(s) - (kSlotBytes - kPage); }
char* ChildStackTop(Slot* s) { return SlotBase(s) + kPage + kChildStack; }
char* KeeperStackTop(Slot* s) { return reinterpret_cast<char*>(s); }

Slot* NewSlot() {
  void* m = ::mmap(nullptr, kSlotBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  char* base = static_cast<char*>(m);
  // A stack that overflows faults instead of writing over its neighbour.
  if (::mprotect(base, kPage, PROT_NONE) != 0 || ::mprotect(base + kPage + kChildStack, kPage, PROT_NONE) != 0) {
    ::munmap(m, kSlotBytes);
    return nullptr;
  }
  Slot* s = new (base + kSlotBytes - kPage) Slot{};
  s->req = new Request;
  return s;
}

void DropSlot(Slot* s) {
  delete s->req;
  ::munmap(SlotBase(s), kSlotBytes);
}

// Free once its keeper ended and the keeper's child no longer runs in this
// memory (it executed the program or ended; a keeper killed while its
// child hung in its exec leaves the slot taken until the child is done).
bool SlotFree(Slot* s) {
  return __atomic_load_n(&s->tid, __ATOMIC_ACQUIRE) == 0 && __atomic_load_n(&s->shared.child_tid, __ATOMIC_ACQUIRE) == 0;
}

// What a keeper killed before it could give back its scratch memory left.
void ReclaimScratch(Slot* s) {
  if (void* m = __atomic_load_n(&s->shared.scratch, __ATOMIC_ACQUIRE)) {
    ::munmap(m, s->shared.scratch_len);
    s->shared.scratch = nullptr;
  }
}

// A free slot (made when none is), and the spare ones beyond a few given
// back.
Slot* TakeSlot(std::vector<Slot*>& slots) {
  Slot* got = nullptr;
  int spare = 0;
  for (std::size_t i = 0; i < slots.size();) {
    Slot* s = slots[i];
    if (!SlotFree(s)) {
      ++i;
      continue;
    }
    ReclaimScratch(s);
    if (got == nullptr) {
      got = s;
    } else if (++spare > kSpareSlots) {
      DropSlot(s);
      slots[i] = slots.back();
      slots.pop_back();
      continue;
    }
    ++i;
  }
  if (got == nullptr && (got = NewSlot()) != nullptr) slots.push_back(got);
  // The address sanitizer's marks of the frames of the slot's last keeper
  // (which ended without returning from them) go with it.
  if (got != nullptr) VT_SLOT_UNPOISON(SlotBase(got), kSlotBytes - kPage);
  return got;
}

[[noreturn]] void KeeperFail(int status_fd, int err) {
  keeper::Msg m{keeper::kStartFailed, err, ::syscall(SYS_getpid)};
  ssize_t ignored = ::write(status_fd, &m, sizeof m);
  (void)ignored;
  ::_exit(1);
}

// The keeper, made by the spawner as a child of the spawner's owner: takes
// the owner's folder and limits, puts the descriptors where the keeper
// expects them (the steps' own under their numbers in the owner), and goes
// on as a keeper forked from the owner would. Only system calls, on its
// own stack: it runs in the spawner's memory, and reads the request in its
// slot, which stays as it is while the keeper lives.
int KeeperEntry(void* p) {
  auto& c = *static_cast<KeeperStart*>(p);
  const Header& h = *c.h;
  int keep[kMaxKeep];
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "vt-keeper", 0, 0, 0);
  // Every received descriptor well above the slots and the kept numbers.
  const int high = c.args.slot_base + 128;
  int moved[kMaxFds];
  int status_fd = -1;
  int k = 0;
  for (int i = 0; i < 3; ++i) k += h.has_src[i] != 0;
  status_fd = c.fds[k + 1];
  for (int i = 0; i < c.nfds; ++i) {
    moved[i] = ::fcntl(c.fds[i], F_DUPFD_CLOEXEC, high);
    if (moved[i] < 0) KeeperFail(status_fd, errno);
  }
  for (int i = 0; i < c.nfds; ++i) ::close(c.fds[i]);
  ::close(c.sock);
  status_fd = moved[k + 1];
  keeper::Args a = c.args;
  int at = 0;
  for (int i = 0; i < 3; ++i) a.src[i] = h.has_src[i] != 0 ? moved[at++] : -1;
  a.exec_report_w = moved[at++];
  a.status_w = moved[at++];
  a.cmd_r = moved[at++];
  const int cwd = moved[at++];
  for (int j = 0; j < h.nkeep; ++j, ++at) {
    if (::dup2(moved[at], h.keep_num[j]) < 0) KeeperFail(status_fd, errno);
    ::close(moved[at]);
    keep[j] = h.keep_num[j];
  }
  a.keep_fds = keep;
  if (::fchdir(cwd) != 0) KeeperFail(status_fd, errno);
  ::close(cwd);
  if (h.has_settings != 0) {
    if (h.umask >= 0) ::umask(static_cast<mode_t>(h.umask));
    for (int r = 0; r < RLIM_NLIMITS; ++r) {
      struct rlimit now;
      if (::getrlimit(static_cast<__rlimit_resource_t>(r), &now) != 0) continue;
      if (now.rlim_cur == h.limits[r].rlim_cur && now.rlim_max == h.limits[r].rlim_max) continue;
      if (::setrlimit(static_cast<__rlimit_resource_t>(r), &h.limits[r]) != 0) KeeperFail(status_fd, errno);
    }
  }
  keeper::Main(a);
}

// Receives one request: the header with its descriptors. 1: got it, 0: end
// of input, -1: a broken request (the stream cannot be trusted after it).
int ReceiveHeader(int sock, Header* h, int* fds, int* nfds) {
  *nfds = 0;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  iovec iov{h, sizeof *h};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t r;
  do {
    r = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return 0;
  if (r < 0) return -1;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
    const int n = static_cast<int>((cm->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (int i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
      if (*nfds < kMaxFds) fds[(*nfds)++] = fd;
      else ::close(fd);
    }
  }
  if ((msg.msg_flags & MSG_CTRUNC) != 0) return -1;
  if (static_cast<std::size_t>(r) < sizeof *h &&
      ReadFull(sock, reinterpret_cast<char*>(h) + r, sizeof *h - static_cast<std::size_t>(r)) != 1) {
    return -1;
  }
  return 1;
}

// Checks the header against the descriptors that came with it and splits
// the blob into the request's parts; false when anything does not add up.
bool Unpack(Request& r, char** path, char** dir, char** owned) {
  const Header& h = r.h;
  if (h.nkeep < 0 || h.nkeep > kMaxKeep || h.nsteps < 0 || h.nsteps > kMaxSteps || h.nargv < 1 || h.nenv < 0) {
    return false;
  }
  int want = 3 + 1 + h.nkeep;
  for (int i = 0; i < 3; ++i) want += h.has_src[i] != 0;
  if (r.nfds != want) return false;
  std::size_t ncalls = 0;
  for (int i = 0; i < h.nsteps; ++i) {
    if (h.ncalls[i] < 1) return false;
    ncalls += static_cast<std::size_t>(h.ncalls[i]);
  }
  std::vector<char>& blob = r.blob;
  if (ncalls > kMaxCalls || blob.size() < ncalls * sizeof(ChildCall)) return false;
  r.calls.resize(ncalls);
  if (ncalls > 0) std::memcpy(r.calls.data(), blob.data(), ncalls * sizeof(ChildCall));
  std::size_t pos = ncalls * sizeof(ChildCall);
  std::vector<char*> strings;
  while (pos < blob.size()) {
    char* s = blob.data() + pos;
    const void* end = std::memchr(s, '\0', blob.size() - pos);
    if (end == nullptr) return false;
    strings.push_back(s);
    pos = static_cast<std::size_t>(static_cast<const char*>(end) - blob.data()) + 1;
  }
  const std::size_t nargv = static_cast<std::size_t>(h.nargv);
  const std::size_t nenv = static_cast<std::size_t>(h.nenv);
  const std::size_t need = 1 + nargv + nenv + (h.has_dir ? 1 : 0) + (h.has_owned ? 1 : 0);
  if (strings.size() != need) return false;
  *path = strings[0];
  r.argv.assign(strings.begin() + 1, strings.begin() + 1 + static_cast<std::ptrdiff_t>(nargv));
  r.argv.push_back(nullptr);
  r.envp.assign(strings.begin() + 1 + static_cast<std::ptrdiff_t>(nargv),
                strings.begin() + 1 + static_cast<std::ptrdiff_t>(nargv + nenv));
  r.envp.push_back(nullptr);
  std::size_t at = 1 + nargv + nenv;
  *dir = h.has_dir ? strings[at++] : nullptr;
  *owned = h.has_owned ? strings[at++] : nullptr;
  r.steps.assign(static_cast<std::size_t>(h.nsteps), nullptr);
  r.step_calls.clear();
  r.step_ncalls.clear();
  std::size_t first = 0;
  for (int i = 0; i < h.nsteps; ++i) {
    r.step_calls.push_back(r.calls.data() + first);
    r.step_ncalls.push_back(static_cast<std::size_t>(h.ncalls[i]));
    first += static_cast<std::size_t>(h.ncalls[i]);
  }
  return true;
}

// No keeper came of a request: the start hears why on its status pipe.
void RefuseRequest(const Request& r, int err) {
  int k = 0;
  for (int i = 0; i < 3; ++i) k += r.h.has_src[i] != 0;
  keeper::Msg m{keeper::kStartFailed, err, 0};
  ssize_t ignored = ::write(r.fds[k + 1], &m, sizeof m);
  (void)ignored;
}

// A request's blob beyond this is given back once the slot serves a
// smaller one.
constexpr std::size_t kKeptBlob = 1u << 20;

[[noreturn]] void SpawnerMain(int sock, pid_t owner) {
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  // Every disposition the default, once for all keepers (they start with
  // the spawner's).
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != owner) ::_exit(0);
  ::prctl(PR_SET_NAME, "vt-spawner", 0, 0, 0);
  // The socket on 3, the standard streams on the null device, nothing else.
  if (sock != 3) {
    if (::dup2(sock, 3) < 0) ::_exit(1);
    sock = 3;
  }
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) ::_exit(1);
  for (int i = 0; i < 3; ++i) ::dup2(null_fd, i);
#if defined(SYS_close_range)
  if (::syscall(SYS_close_range, 4U, ~0U, 0) != 0)
#endif
  {
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  }
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);

  std::vector<Slot*> slots;
  Request spare;  // a request no slot could be made for
  for (;;) {
    Header h;
    int fds[kMaxFds];
    int nfds = 0;
    const int got = ReceiveHeader(sock, &h, fds, &nfds);
    if (got == 0) ::_exit(0);
    bool ok = got == 1 && h.magic == kMagic && h.blob_len <= kMaxBlob;
    // The slot's keeper, and its child until its exec, read the request
    // where it lies: each slot has its own, and nothing waits for them.
    Slot* slot = ok ? TakeSlot(slots) : nullptr;
    Request& r = slot != nullptr ? *slot->req : spare;
    r.h = h;
    r.nfds = nfds;
    std::memcpy(r.fds, fds, sizeof(int) * static_cast<std::size_t>(nfds));
    if (ok) {
      if (r.blob.capacity() > kKeptBlob && h.blob_len <= kKeptBlob) std::vector<char>().swap(r.blob);
      r.blob.resize(h.blob_len);
      ok = h.blob_len == 0 || ReadFull(sock, r.blob.data(), r.blob.size()) == 1;
    }
    char* path = nullptr;
    char* dir = nullptr;
    char* owned = nullptr;
    if (!ok || !Unpack(r, &path, &dir, &owned)) {
      // The stream is out of step: nothing more from it can be trusted.
      ::_exit(2);
    }
    KeeperStart& start = r.start;
    start = KeeperStart{&r.h, r.fds, r.nfds, sock, {}};
    keeper::Args& a = start.args;
    a.path = path;
    a.argv = r.argv.data();
    a.envp = r.envp.data();
    a.dir = dir;
    a.steps = r.steps.data();
    a.nsteps = r.steps.size();
    a.step_calls = r.step_calls.data();
    a.step_ncalls = r.step_ncalls.data();
    a.keep_fds = r.h.keep_num;
    a.nkeep = static_cast<std::size_t>(r.h.nkeep);
    a.slot_base = r.h.slot_base;
    a.owned_folder = owned;
    pid_t pid = -1;
    int clone_err = ENOMEM;
    if (slot != nullptr) {
      slot->shared.child_tid = 0;
      slot->shared.child_stack_top = ChildStackTop(slot);
      a.shared = &slot->shared;
      // The keeper becomes the owner's child: the owner waits for it, and
      // what its tree leaves behind goes to the owner as before.
      pid = ::clone(KeeperEntry, KeeperStackTop(slot),
                    CLONE_VM | CLONE_PARENT | CLONE_PARENT_SETTID | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD,
                    &start, &slot->tid, nullptr, &slot->tid);
      clone_err = errno;
      if (pid < 0) slot->tid = 0;
    }
    if (pid <= 0) RefuseRequest(r, pid < 0 ? clone_err : EAGAIN);
    // Only the keeper holds the start's descriptors now (a pipe's reader
    // sees its end when the child's copies go).
    for (int i = 0; i < r.nfds; ++i) ::close(r.fds[i]);
  }
}

// ---------------------------------------------------------------- the owner

std::mutex g_mu;  // the socket: one request at a time
int g_sock = -1;
pid_t g_pid = -1;
pid_t g_owner = -1;
uid_t g_uid, g_euid;
gid_t g_gid, g_egid;
std::function<void(const std::string&)> g_notice;
// The umask and limits the keepers are to take, once this process changed
// them after it made the spawner (which has the ones it had then).
bool g_settings_changed = false;
int g_umask = -1;
struct rlimit g_limits[RLIM_NLIMITS];

// Ends the spawner after a failure: reaps it and gives the notice once.
void GoneLocked(const std::string& why) {
  if (g_sock < 0) return;
  ::close(g_sock);
  g_sock = -1;
  ::kill(g_pid, SIGKILL);
  int st;
  while (::waitpid(g_pid, &st, 0) < 0 && errno == EINTR) {
  }
  g_pid = -1;
  auto notice = std::move(g_notice);
  g_notice = nullptr;
  if (notice) notice("进程启动助手（spawner）不在了（" + why + "），之后的子进程改由本进程直接派生");
}

bool SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool CallTravels(const ChildCall& c, const keeper::Args& a) {
  if (c.number == SYS_prctl) return c.args[0] == PR_SET_NO_NEW_PRIVS && c.args[1] == 1;
#if defined(SYS_landlock_restrict_self)
  // A rule over a whole /proc belongs to a start with one of its own,
  // which the spawner does not carry.
  if (c.number == kCallOwnProcRule && c.args[2] != 0) return false;
  if (c.number == SYS_landlock_restrict_self || c.number == kCallOwnProcRule) {
    for (std::size_t k = 0; k < a.nkeep; ++k) {
      if (c.args[0] == a.keep_fds[k]) return c.number == kCallOwnProcRule || c.args[1] == 0;
    }
  }
#endif
  (void)a;
  return false;
}

}  // namespace

namespace spawner {

bool CanCarry(const keeper::Args& a) {
  // The init of a private /proc runs beside the program until its end: a
  // forked keeper's memory holds it, never a slot of the spawner.
  if (a.private_proc != 0) return false;
  if (a.nsteps > static_cast<std::size_t>(kMaxSteps) || a.nkeep > static_cast<std::size_t>(kMaxKeep)) return false;
  std::size_t total = 0;
  for (std::size_t i = 0; i < a.nsteps; ++i) {
    if (a.step_ncalls[i] == 0) return false;  // code of its own: only a fork can run it
    total += a.step_ncalls[i];
    for (std::size_t k = 0; k < a.step_ncalls[i]; ++k) {
      if (!CallTravels(a.step_calls[i][k], a)) return false;
    }
  }
  return total <= kMaxCalls;
}

bool SendRequest(const keeper::Args& a) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_sock < 0) return false;
  // A copy of the owner (a fork) cannot use the owner's spawner: the
  // keeper would be the owner's child. A process that changed its
  // identity since the spawner was made starts its children itself too.
  if (::getpid() != g_owner) return false;
  if (::getuid() != g_uid || ::geteuid() != g_euid || ::getgid() != g_gid || ::getegid() != g_egid) return false;

  Header h;
  std::memset(&h, 0, sizeof h);
  h.magic = kMagic;
  int fds[kMaxFds];
  int nfds = 0;
  for (int i = 0; i < 3; ++i) {
    // A standard stream of this process that is closed stays closed.
    if (a.src[i] >= 0 && ::fcntl(a.src[i], F_GETFD) >= 0) {
      h.has_src[i] = 1;
      fds[nfds++] = a.src[i];
    }
  }
  fds[nfds++] = a.exec_report_w;
  fds[nfds++] = a.status_w;
  fds[nfds++] = a.cmd_r;
  const int cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cwd < 0) return false;
  fds[nfds++] = cwd;
  h.nkeep = static_cast<std::int32_t>(a.nkeep);
  for (std::size_t k = 0; k < a.nkeep; ++k) {
    h.keep_num[k] = a.keep_fds[k];
    fds[nfds++] = a.keep_fds[k];
  }
  h.slot_base = a.slot_base;
  if (g_settings_changed) {
    h.has_settings = 1;
    h.umask = g_umask;
    std::memcpy(h.limits, g_limits, sizeof h.limits);
  }

  std::string blob;
  h.nsteps = static_cast<std::int32_t>(a.nsteps);
  for (std::size_t i = 0; i < a.nsteps; ++i) {
    h.ncalls[i] = static_cast<std::int32_t>(a.step_ncalls[i]);
    blob.append(reinterpret_cast<const char*>(a.step_calls[i]), a.step_ncalls[i] * sizeof(ChildCall));
  }
  auto add = [&](const char* s) { blob.append(s, std::strlen(s) + 1); };
  add(a.path);
  for (char* const* p = a.argv; *p != nullptr; ++p, ++h.nargv) add(*p);
  for (char* const* p = a.envp; *p != nullptr; ++p, ++h.nenv) add(*p);
  if (a.dir != nullptr) {
    h.has_dir = 1;
    add(a.dir);
  }
  if (a.owned_folder != nullptr) {
    h.has_owned = 1;
    add(a.owned_folder);
  }
  if (blob.size() > kMaxBlob) {
    ::close(cwd);
    return false;
  }
  h.blob_len = static_cast<std::uint32_t>(blob.size());

  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  std::memset(control, 0, sizeof control);
  // One call for the header with its descriptors and the blob.
  iovec iov[2] = {{&h, sizeof h}, {blob.data(), blob.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(nfds));
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(nfds));
  std::memcpy(CMSG_DATA(cm), fds, sizeof(int) * static_cast<std::size_t>(nfds));
  ssize_t sent;
  do {
    sent = ::sendmsg(g_sock, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  const int send_err = errno;
  ::close(cwd);
  if (sent <= 0) {
    // Nothing went out: no keeper can come of it.
    if (send_err == EPIPE || send_err == ECONNRESET || send_err == ENOTCONN) GoneLocked("连接断了");
    return false;
  }
  // What did not go out at once follows. A request cut short makes no
  // keeper: the spawner ends on it (and its end ends the status pipe).
  const std::size_t done = static_cast<std::size_t>(sent);
  const std::size_t blob_done = done > sizeof h ? done - sizeof h : 0;
  if ((done < sizeof h && !SendAll(g_sock, reinterpret_cast<const char*>(&h) + done, sizeof h - done)) ||
      !SendAll(g_sock, blob.data() + blob_done, blob.size() - blob_done)) {
    GoneLocked("连接断了");
  }
  return true;
}

bool StillThere() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_sock < 0) return false;
  // The spawner never writes on the socket: anything to read there is its
  // end.
  pollfd p{g_sock, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return true;
  GoneLocked("连接断了");
  return false;
}

void GiveUp(const char* why) {
  std::lock_guard<std::mutex> lock(g_mu);
  GoneLocked(why);
}

pid_t Pid() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_pid;
}

}  // namespace spawner

void NoteProcessSettingsChanged() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_umask = CurrentUmask();
  for (int r = 0; r < RLIM_NLIMITS; ++r) {
    if (::getrlimit(static_cast<__rlimit_resource_t>(r), &g_limits[r]) != 0) {
      g_limits[r].rlim_cur = g_limits[r].rlim_max = RLIM_INFINITY;
    }
  }
  g_settings_changed = true;
}

base::Error StartSpawner(std::function<void(const std::string&)> notice) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_sock >= 0) return {};
  const int threads = ThreadCount();
  if (threads != 1) {
    return base::Error::New(threads < 0 ? "process spawner: cannot tell how many threads this process runs"
                                        : "process spawner: this process already runs other threads",
                            "invalid");
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return base::Error::FromErrno(errno, "process spawner: socketpair");
  }
  const pid_t owner = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sv[0]);
    SpawnerMain(sv[1], owner);
  }
  const int fork_err = errno;
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    return base::Error::FromErrno(fork_err, "process spawner: fork");
  }
  g_sock = sv[0];
  g_pid = pid;
  g_owner = owner;
  g_uid = ::getuid();
  g_euid = ::geteuid();
  g_gid = ::getgid();
  g_egid = ::getegid();
  g_notice = std::move(notice);
  g_settings_changed = false;  // the spawner has this process's own now
  return {};
}

void StopSpawner() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_sock < 0) return;
  ::close(g_sock);  // the spawner ends at the end of its input
  g_sock = -1;
  int st;
  while (::waitpid(g_pid, &st, 0) < 0 && errno == EINTR) {
  }
  g_pid = -1;
  g_notice = nullptr;
}

bool SpawnerRunning() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_sock >= 0;
}

}  // namespace platform
