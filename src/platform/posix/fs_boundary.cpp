#include "platform/fs_boundary.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "platform/posix/child_calls.h"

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

}  // namespace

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
  if (options.scope_ipc && support.scopes_ipc) {
    attr.scoped = kScopeAbstractSocket | kScopeSignal;
    b->scoped_ = true;
  }
  long fd = CreateRuleset(&attr, AttrSizeFor(support.abi), 0);
  if (fd < 0) return base::Error::FromErrno(errno, "landlock_create_ruleset");
  b->fd_ = static_cast<int>(fd);
  for (const auto& rule : rules) {
    if (rule.path.empty() || rule.path.find('\0') != std::string::npos) {
      return base::Error::New("file-system boundary: a rule without a usable path", "invalid");
    }
    // A folder opens with O_DIRECTORY at once; anything else answers
    // ENOTDIR and is opened again as it is: no stat is needed to tell the
    // two apart (symbolic links are followed either way).
    bool is_dir = true;
    int pfd = ::open(rule.path.c_str(), O_PATH | O_CLOEXEC | O_DIRECTORY);
    if (pfd < 0 && errno == ENOTDIR) {
      is_dir = false;
      pfd = ::open(rule.path.c_str(), O_PATH | O_CLOEXEC);
    }
    if (pfd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        b->missing_.push_back(rule.path);
        continue;
      }
      return base::Error::FromErrno(errno, "file-system boundary: open " + rule.path);
    }
    PathBeneathAttr pb{KernelRights(rule.rights, is_dir, handled), pfd};
    if (pb.allowed_access == 0) {
      ::close(pfd);
      continue;
    }
    long rc = ::syscall(SYS_landlock_add_rule, b->fd_, kRulePathBeneath, &pb, 0);
    int err = errno;
    ::close(pfd);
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
  // Without this a program that gains privileges on exec could not be
  // confined, so the kernel refuses the rule set.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, fd_, 0) != 0) return errno;
  return 0;
}

std::vector<int> FsBoundary::Descriptors() const { return {fd_}; }

// What Apply does, as system calls: no new privileges, then the rule set.
std::vector<ChildCall> ChildCallsOf(const ChildStep& step) {
  const auto* b = dynamic_cast<const FsBoundary*>(&step);
  if (b == nullptr) return {};
  ChildCall nnp;
  nnp.number = SYS_prctl;
  nnp.args[0] = PR_SET_NO_NEW_PRIVS;
  nnp.args[1] = 1;
  ChildCall self;
  self.number = SYS_landlock_restrict_self;
  self.args[0] = b->Descriptors().front();
  return {nnp, self};
}

#else  // not Linux

const FsBoundarySupport& ProbeFsBoundary() {
  static const FsBoundarySupport support{false, 0, false,
                                         "这个系统上没有 Landlock——套不上 OS 边界（OS boundary: disabled）"};
  return support;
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
