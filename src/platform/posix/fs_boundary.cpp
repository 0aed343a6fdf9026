#include "platform/fs_boundary.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include "platform/posix/child_calls.h"
#include "platform/posix/keeper.h"

namespace platform {

#if defined(__linux__)
namespace {

// The kernel's Landlock interface (stable ABI numbers; the system headers
// may be older than the running kernel).
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

constexpr std::uint32_t kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;
constexpr int kRuleNetPort = 2;

constexpr std::uint64_t kNetBindTcp = 1ull << 0;  // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ull << 1;
constexpr int kNetAbi = 4;

constexpr std::uint64_t kExecute = 1ull << 0;
constexpr std::uint64_t kWriteFile = 1ull << 1;
constexpr std::uint64_t kReadFile = 1ull << 2;
constexpr std::uint64_t kReadDir = 1ull << 3;
constexpr std::uint64_t kRemoveDir = 1ull << 4;
constexpr std::uint64_t kRemoveFile = 1ull << 5;
constexpr std::uint64_t kMakeChar = 1ull << 6;
constexpr std::uint64_t kMakeDir = 1ull << 7;
constexpr std::uint64_t kMakeReg = 1ull << 8;
constexpr std::uint64_t kMakeSock = 1ull << 9;
constexpr std::uint64_t kMakeFifo = 1ull << 10;
constexpr std::uint64_t kMakeBlock = 1ull << 11;
constexpr std::uint64_t kMakeSym = 1ull << 12;
constexpr std::uint64_t kRefer = 1ull << 13;     // ABI 2
constexpr std::uint64_t kTruncate = 1ull << 14;  // ABI 3
constexpr std::uint64_t kIoctlDev = 1ull << 15;  // ABI 5

constexpr std::uint64_t kScopeAbstractSocket = 1ull << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ull << 1;

// Rights that a rule on a file (not a folder) may carry.
constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

struct PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

struct NetPortAttr {
  std::uint64_t allowed_access;
  std::uint64_t port;
};

// The network rules of the options: every port's allowed accesses.
base::Error AddPortRules(int ruleset, const FsBoundaryOptions& o) {
  std::map<std::uint16_t, std::uint64_t> ports;
  if (o.tcp_connect) {
    for (auto p : *o.tcp_connect) ports[p] |= kNetConnectTcp;
  }
  if (o.tcp_bind) {
    for (auto p : *o.tcp_bind) ports[p] |= kNetBindTcp;
  }
  for (const auto& [port, access] : ports) {
    NetPortAttr a{access, port};
    if (::syscall(SYS_landlock_add_rule, ruleset, kRuleNetPort, &a, 0) != 0) {
      return base::Error::FromErrno(errno, "network boundary: rule for port " + std::to_string(port));
    }
  }
  return {};
}

long CreateRuleset(const RulesetAttr* attr, std::size_t size, std::uint32_t flags) {
  return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

int KernelAbi() {
  long v = CreateRuleset(nullptr, 0, kCreateRulesetVersion);
  return v < 0 ? -errno : static_cast<int>(v);
}

// Every file-system right this ABI knows: what the rule set does not list
// stays allowed, so the rule set handles all of them.
std::uint64_t HandledFor(int abi) {
  std::uint64_t h = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir |
                    kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
  if (abi >= 2) h |= kRefer;
  if (abi >= 3) h |= kTruncate;
  if (abi >= 5) h |= kIoctlDev;
  return h;
}

// The size of the attribute record the ABI reads.
std::size_t AttrSizeFor(int abi) {
  if (abi >= 6) return sizeof(RulesetAttr);
  if (abi >= 4) return 2 * sizeof(std::uint64_t);
  return sizeof(std::uint64_t);
}

std::uint64_t KernelRights(unsigned rights, bool is_dir, std::uint64_t handled) {
  std::uint64_t r = 0;
  if (rights & kFsRead) r |= kReadFile | kReadDir;
  if (rights & kFsList) r |= kReadDir;
  if (rights & kFsWrite) r |= kWriteFile | kTruncate;
  if (rights & kFsMake) r |= kMakeReg | kMakeDir | kMakeSym | kMakeFifo | kMakeSock;
  if (rights & kFsRemove) r |= kRemoveFile | kRemoveDir;
  if ((rights & kFsMake) && (rights & kFsRemove)) r |= kRefer;
  if (rights & kFsExec) r |= kExecute;
  if (rights & kFsDevice) r |= kIoctlDev;
  if (!is_dir) r &= kFileRights;
  return r & handled;
}

const char* const kOff = "（OS boundary: disabled）";

FsBoundarySupport Probe() {
  FsBoundarySupport s;
  int abi = KernelAbi();
  if (abi < 0) {
    const int err = -abi;
    if (err == EOPNOTSUPP) {
      s.text = std::string("内核编进了 Landlock 但没有启用（启动参数 lsm= 里没有 landlock）——这台机器套不上 OS 边界") + kOff;
    } else if (err == ENOSYS) {
      s.text = std::string("这台机器的内核没有 Landlock（Linux 5.13 起才有）——这台机器套不上 OS 边界") + kOff;
    } else {
      s.text = std::string("问不到内核的 Landlock 版本：") + std::strerror(err) + "——这台机器套不上 OS 边界" + kOff;
    }
    return s;
  }
  s.abi = abi;
  if (abi < kFsBoundaryMinAbi) {
    s.text = "内核的 Landlock 只有 ABI " + std::to_string(abi) + "，低于边界要的 " + std::to_string(kFsBoundaryMinAbi) +
             "（截断和跨目录移动管不住；要 Linux 6.2 以上）——这台机器套不上 OS 边界" + kOff;
    return s;
  }
  RulesetAttr attr{HandledFor(abi), 0, 0};
  long fd = CreateRuleset(&attr, AttrSizeFor(abi), 0);
  if (fd < 0) {
    s.text = std::string("Landlock 探测性建规则集失败：") + std::strerror(errno) + "——这台机器套不上 OS 边界" + kOff;
    return s;
  }
  ::close(static_cast<int>(fd));
  s.available = true;
  s.scopes_ipc = abi >= 6;
  s.text = "Linux Landlock（ABI " + std::to_string(abi) + "，真实建过一次规则集" +
           (s.scopes_ipc ? "；信号与抽象套接字出不了边界" : "；内核太老，信号与抽象套接字不隔离") + "）";
  return s;
}

// A rule's path opened for the kernel: folders with O_DIRECTORY at once;
// anything else answers ENOTDIR and is opened again as it is, so no stat
// is needed to tell the two apart (links are followed either way).
struct Opened {
  int fd = -1;
  bool is_dir = true;
  int err = 0;  // when fd < 0
};

Opened OpenRulePath(const std::string& path) {
  Opened o;
  o.fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | O_DIRECTORY);
  if (o.fd < 0 && errno == ENOTDIR) {
    o.is_dir = false;
    o.fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  }
  if (o.fd < 0) o.err = errno;
  return o;
}

bool IsMissing(int err) { return err == ENOENT || err == ENOTDIR; }

bool SameFile(const struct stat& a, dev_t dev, ino_t ino) { return a.st_dev == dev && a.st_ino == ino; }

// What this process found at a kept path. While the descriptor is held its
// file cannot go away, so the same device and inode number later mean the
// same file.
struct Kept {
  int fd = -1;  // -1: the path was missing
  bool is_dir = false;
  dev_t dev = 0;
  ino_t ino = 0;
  // A missing path: the nearest entry above it that exists, as it was (the
  // entry below that was absent, not a dangling link). Empty: no witness,
  // so the path is opened again each time.
  std::string above;
  dev_t above_dev = 0;
  ino_t above_ino = 0;
  struct timespec above_mtime {};
};

// File systems that update a folder's modification time whenever an entry
// is made, removed or renamed in it, on this machine alone.
bool KeepsFolderTimes(const std::string& path) {
  struct statfs f {};
  if (::statfs(path.c_str(), &f) != 0) return false;
  switch (static_cast<unsigned long>(f.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// A modification time this close to now may still be followed by a change
// within the same clock tick, which would leave the time as it is.
constexpr time_t kRacySeconds = 2;

// Finds the witness of a missing path: the nearest entry above it that
// exists. Without a usable one `k.above` stays empty.
// Only plain absolute paths get one: each name below it is then an entry
// of the folder above, so its appearing changes that folder.
bool PlainAbsolute(const std::string& path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t end = std::min(path.find('/', i + 1), path.size());
    const std::string_view name(path.data() + i + 1, end - i - 1);
    if (name.empty() || name == "." || name == "..") return false;
    i = end;
  }
  return true;
}

void FindWitness(const std::string& path, Kept& k) {
  k.above.clear();
  if (!PlainAbsolute(path)) return;
  // Climb while the entry itself is absent (not even a dangling link).
  std::string p = path;
  for (;;) {
    struct stat l {};
    if (::lstat(p.c_str(), &l) == 0) break;
    if (errno != ENOENT || p == "/") return;
    const std::size_t slash = p.rfind('/');
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
  if (p == path) return;  // the entry is there: the open failed another way
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (st.st_mtim.tv_sec + kRacySeconds >= now.tv_sec || !KeepsFolderTimes(p)) return;
  k.above = p;
  k.above_dev = st.st_dev;
  k.above_ino = st.st_ino;
  k.above_mtime = st.st_mtim;
}

// The kept paths of this process. Descriptors are closed only when their
// path names another file; the table is emptied when it grows past a bound.
std::mutex g_kept_mu;
std::map<std::string, Kept>& KeptPaths() {
  static auto* kept = new std::map<std::string, Kept>();
  return *kept;
}
constexpr std::size_t kMaxKept = 512;

void DropKept(std::map<std::string, Kept>& kept) {
  for (auto& [path, k] : kept) {
    if (k.fd >= 0) ::close(k.fd);
  }
  kept.clear();
}

// Opens a kept path or finds it unchanged. The descriptor in the answer
// belongs to the table (the caller holds g_kept_mu while it uses it).
// `seen` remembers, for this rule set, the witnesses already looked up.
Opened OpenKept(const std::string& path, std::map<std::string, Kept>& kept,
                std::map<std::string, std::pair<bool, struct stat>>& seen) {
  auto [it, fresh] = kept.try_emplace(path);
  Kept& k = it->second;
  if (!fresh && k.fd >= 0) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && SameFile(st, k.dev, k.ino)) return {k.fd, k.is_dir, 0};
    ::close(k.fd);
    k.fd = -1;
  } else if (!fresh && !k.above.empty()) {
    auto [w, first] = seen.try_emplace(k.above);
    if (first) w->second.first = ::stat(k.above.c_str(), &w->second.second) == 0;
    const struct stat& st = w->second.second;
    if (w->second.first && SameFile(st, k.above_dev, k.above_ino) && st.st_mtim.tv_sec == k.above_mtime.tv_sec &&
        st.st_mtim.tv_nsec == k.above_mtime.tv_nsec) {
      return {-1, false, ENOENT};
    }
  }
  Opened o = OpenRulePath(path);
  struct stat st {};
  if (o.fd >= 0 && ::fstat(o.fd, &st) != 0) {
    o.err = errno;
    ::close(o.fd);
    o.fd = -1;
  }
  if (o.fd >= 0) {
    k = Kept{o.fd, o.is_dir, st.st_dev, st.st_ino, {}, 0, 0, {}};
    return o;
  }
  k = Kept{};
  if (IsMissing(o.err)) {
    FindWitness(path, k);
  } else {
    kept.erase(it);
  }
  return o;
}

// The probe's child: the first process of new namespaces, making its own
// /proc as a start's init does; it exits with the error of the step that
// failed.
struct ProbeIds {
  unsigned uid, gid;
};
int ProbeEntry(void* p) {
  const auto* ids = static_cast<const ProbeIds*>(p);
  return keeper::EnterPrivateProc(ids->uid, ids->gid);
}

PrivateProcSupport MakePrivateProcSupport() {
  PrivateProcSupport s;
  const char* const kFallback = "——/proc 只开放 Runtime 自己那一项，它起的子进程读不到自己的 /proc/self";
  ProbeIds ids{static_cast<unsigned>(::geteuid()), static_cast<unsigned>(::getegid())};
  // A copy of this process (no shared memory) runs on its copy of this
  // buffer.
  std::vector<char> stack(64 * 1024);
  const pid_t pid = ::clone(ProbeEntry, stack.data() + stack.size(), CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS | SIGCHLD,
                            &ids);
  if (pid < 0) {
    s.text = std::string("这台机器不许建用户命名空间（") + std::strerror(errno) + "）" + kFallback;
    return s;
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    const int err = WIFEXITED(st) ? WEXITSTATUS(st) : EIO;
    s.text = std::string("在新的命名空间里挂不上自己的 /proc（") + std::strerror(err) + "）" + kFallback;
    return s;
  }
  s.available = true;
  s.text = "Runtime 有自己的 /proc（新的用户、PID、挂载命名空间）：它起的每个进程读得到自己的 /proc 条目，别的进程一概看不到";
  return s;
}

}  // namespace

const PrivateProcSupport& ProbePrivateProc() {
  static const PrivateProcSupport support = MakePrivateProcSupport();
  return support;
}

std::uint64_t OwnPidNamespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

namespace {

// The last pid of the NSpid line of /proc/<entry>/status: the process's
// pid in its innermost namespace; 0 when unreadable.
Pid InnermostPid(const std::string& entry) {
  std::FILE* f = std::fopen(("/proc/" + entry + "/status").c_str(), "re");
  if (f == nullptr) return 0;
  char line[512];
  Pid last = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "NSpid:", 6) != 0) continue;
    for (char* p = line + 6; *p != '\0';) {
      char* end = nullptr;
      const long long v = std::strtoll(p, &end, 10);
      if (end == p) break;
      last = static_cast<Pid>(v);
      p = end;
    }
    break;
  }
  std::fclose(f);
  return last;
}

}  // namespace

Pid PidFromNamespace(std::uint64_t ns, Pid pid) {
  if (ns == 0 || ns == OwnPidNamespace()) return pid;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  Pid found = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string entry = e->d_name;
    struct stat st {};
    if (::stat(("/proc/" + entry + "/ns/pid").c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_ino) != ns) continue;
    if (InnermostPid(entry) == pid) {
      found = static_cast<Pid>(std::strtoll(entry.c_str(), nullptr, 10));
      break;
    }
  }
  ::closedir(d);
  return found;
}

base::Result<int> FsBoundaryAbi() {
  const int abi = KernelAbi();
  if (abi >= 0) return abi;
  const int err = -abi;
  const char* kind = err == ENOSYS ? "unsupported" : err == EOPNOTSUPP ? "disabled" : "";
  return base::Error::FromErrno(err, "landlock_create_ruleset", kind);
}

const FsBoundarySupport& ProbeFsBoundary() {
  static const FsBoundarySupport support = Probe();
  return support;
}

base::Result<std::shared_ptr<FsBoundary>> FsBoundary::Prepare(const std::vector<FsRule>& rules,
                                                              const FsBoundaryOptions& options) {
  const FsBoundarySupport& support = ProbeFsBoundary();
  if (!support.available) return base::Error::New(support.text, "unsupported");
  const std::uint64_t handled = HandledFor(support.abi);
  RulesetAttr attr{handled, 0, 0};
  std::shared_ptr<FsBoundary> b(new FsBoundary());
  b->abi_ = support.abi;
  if (support.abi >= kNetAbi && (options.tcp_connect || options.tcp_bind)) {
    attr.handled_access_net = (options.tcp_connect ? kNetConnectTcp : 0) | (options.tcp_bind ? kNetBindTcp : 0);
    b->tcp_ = true;
  }
  if (options.scope_ipc && support.scopes_ipc) {
    attr.scoped = kScopeAbstractSocket | kScopeSignal;
    b->scoped_ = true;
  }
  long fd = CreateRuleset(&attr, AttrSizeFor(support.abi), 0);
  if (fd < 0) return base::Error::FromErrno(errno, "landlock_create_ruleset");
  b->fd_ = static_cast<int>(fd);
  if (b->tcp_) {
    if (auto err = AddPortRules(b->fd_, options)) return err;
  }
  if (options.own_proc) {
    b->own_proc_ = KernelRights(kFsRead, true, handled);
    b->private_proc_ = options.private_proc;
  }
  for (const auto& rule : rules) {
    if (rule.path.empty() || rule.path.find('\0') != std::string::npos) {
      return base::Error::New("file-system boundary: a rule without a usable path", "invalid");
    }
  }
  std::unique_lock<std::mutex> kept_lock(g_kept_mu, std::defer_lock);
  std::map<std::string, std::pair<bool, struct stat>> seen;
  for (const auto& rule : rules) {
    Opened o;
    if (rule.kept) {
      if (!kept_lock.owns_lock()) {
        kept_lock.lock();
        if (KeptPaths().size() > kMaxKept) DropKept(KeptPaths());
      }
      o = OpenKept(rule.path, KeptPaths(), seen);
    } else {
      o = OpenRulePath(rule.path);
    }
    // The descriptor of a kept path stays with the table.
    auto done = [&] {
      if (!rule.kept && o.fd >= 0) ::close(o.fd);
    };
    if (o.fd < 0) {
      if (IsMissing(o.err)) {
        b->missing_.push_back(rule.path);
        continue;
      }
      return base::Error::FromErrno(o.err, "file-system boundary: open " + rule.path);
    }
    PathBeneathAttr pb{KernelRights(rule.rights, o.is_dir, handled), o.fd};
    if (pb.allowed_access == 0) {
      done();
      continue;
    }
    long rc = ::syscall(SYS_landlock_add_rule, b->fd_, kRulePathBeneath, &pb, 0);
    int err = errno;
    done();
    if (rc != 0) return base::Error::FromErrno(err, "file-system boundary: rule for " + rule.path);
    ++b->rules_;
    b->kernel_rules_.emplace_back(rule.path, std::uint64_t{pb.allowed_access});
  }
  return b;
}

FsBoundary::~FsBoundary() {
  if (fd_ >= 0) ::close(fd_);
}

int FsBoundary::Apply() const noexcept {
  if (own_proc_ != 0) {
    // Kept open past exec: see FsBoundaryOptions::own_proc.
    const int self = ::open(private_proc_ ? "/proc" : "/proc/self", O_PATH | O_DIRECTORY);
    if (self < 0) return errno;
    PathBeneathAttr pb{own_proc_, self};
    if (::syscall(SYS_landlock_add_rule, fd_, kRulePathBeneath, &pb, 0) != 0) return errno;
  }
  // Without this a program that gains privileges on exec could not be
  // confined, so the kernel refuses the rule set.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, fd_, 0) != 0) return errno;
  return 0;
}

std::vector<int> FsBoundary::Descriptors() const { return {fd_}; }

// What Apply does, as system calls: the own /proc rule, no new privileges,
// then the rule set.
std::vector<ChildCall> ChildCallsOf(const ChildStep& step) {
  const auto* b = dynamic_cast<const FsBoundary*>(&step);
  if (b == nullptr) return {};
  std::vector<ChildCall> calls;
  if (b->OwnProcAccess() != 0) {
    ChildCall own;
    own.number = kCallOwnProcRule;
    own.args[0] = b->Descriptors().front();
    own.args[1] = static_cast<long>(b->OwnProcAccess());
    own.args[2] = b->OwnProcWhole() ? 1 : 0;
    calls.push_back(own);
  }
  ChildCall nnp;
  nnp.number = SYS_prctl;
  nnp.args[0] = PR_SET_NO_NEW_PRIVS;
  nnp.args[1] = 1;
  ChildCall self;
  self.number = SYS_landlock_restrict_self;
  self.args[0] = b->Descriptors().front();
  calls.push_back(nnp);
  calls.push_back(self);
  return calls;
}

#else  // not Linux

std::uint64_t OwnPidNamespace() { return 0; }
Pid PidFromNamespace(std::uint64_t, Pid pid) { return pid; }

const PrivateProcSupport& ProbePrivateProc() {
  static const PrivateProcSupport support{false, "这个系统上没有私有 /proc（not available on this system）"};
  return support;
}

const FsBoundarySupport& ProbeFsBoundary() {
  static const FsBoundarySupport support{false, 0, false,
                                         "这个系统上没有 Landlock——套不上 OS 边界（OS boundary: disabled）"};
  return support;
}

base::Result<int> FsBoundaryAbi() {
  return base::Error::FromErrno(ENOSYS, "landlock_create_ruleset", "unsupported");
}

base::Result<std::shared_ptr<FsBoundary>> FsBoundary::Prepare(const std::vector<FsRule>&, const FsBoundaryOptions&) {
  return base::Error::New(ProbeFsBoundary().text, "unsupported");
}

FsBoundary::~FsBoundary() = default;
int FsBoundary::Apply() const noexcept { return ENOSYS; }
std::vector<int> FsBoundary::Descriptors() const { return {}; }
std::vector<ChildCall> ChildCallsOf(const ChildStep&) { return {}; }

#endif

}  // namespace platform
