/*
 * Builds steps that a child process applies to itself to give up rights before it runs another
 * program. Each factory hands out a shared, immutable step whose Apply answers 0 or an errno. The
 * Landlock rule set is created in the parent, so a kernel without it is found before any child
 * exists, and the child only has to enter it. Off Linux both factories fail with the kind
 * "unsupported".
 */
#include "platform/boundary_parts.h"

#include <cerrno>
#include <cstdint>

#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// The kernel's Landlock calls (stable numbers; the system headers may be
// older than the running kernel).
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif
#endif

namespace platform {

#if defined(__linux__)
namespace {

class NoNewPrivileges final : public ChildStep {
 public:
  int Apply() const noexcept override { return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 ? 0 : errno; }
  const char* Name() const noexcept override { return "no new privileges"; }
};

class BareDomain final : public ChildStep {
 public:
  explicit BareDomain(int fd) : fd_(fd) {}
  // The step owns the rule set descriptor, so it stays open until the last shared holder lets go.
  ~BareDomain() override { ::close(fd_); }
  int Apply() const noexcept override {
    // Landlock refuses a caller that has neither this flag nor CAP_SYS_ADMIN, so the flag has to
    // come first.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    return ::syscall(SYS_landlock_restrict_self, fd_, 0) == 0 ? 0 : errno;
  }
  const char* Name() const noexcept override { return "bare Landlock domain"; }
  std::vector<int> Descriptors() const override { return {fd_}; }

 private:
  int fd_;
};

}  // namespace

base::Result<std::shared_ptr<const ChildStep>> NoNewPrivilegesStep() {
  return std::shared_ptr<const ChildStep>(std::make_shared<NoNewPrivileges>());
}

base::Result<std::shared_ptr<const ChildStep>> BareDomainStep() {
  // A rule set must handle at least one right. No rule is ever added, so this one right is denied
  // everywhere and the others stay as they were.
  const std::uint64_t handled = 1ull << 11;  // LANDLOCK_ACCESS_FS_MAKE_BLOCK
  // The size of 8 bytes passes only the first field of the kernel's struct, the mask of file
  // system rights.
  const long fd = ::syscall(SYS_landlock_create_ruleset, &handled, sizeof handled, 0);
  if (fd < 0) {
    const int err = errno;
    return base::Error::FromErrno(err, "landlock_create_ruleset", err == ENOSYS ? "unsupported" : "");
  }
  return std::shared_ptr<const ChildStep>(std::make_shared<BareDomain>(static_cast<int>(fd)));
}

#else  // not Linux

base::Result<std::shared_ptr<const ChildStep>> NoNewPrivilegesStep() {
  return base::Error::New("no-new-privileges: not available on this system", "unsupported");
}

base::Result<std::shared_ptr<const ChildStep>> BareDomainStep() {
  return base::Error::New("a Landlock domain: not available on this system", "unsupported");
}

#endif

}  // namespace platform
