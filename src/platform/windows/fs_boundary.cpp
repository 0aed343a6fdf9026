#include "platform/fs_boundary.h"

#include <cerrno>

namespace platform {

// Windows confines a Runtime with an AppContainer, not with this boundary.
const FsBoundarySupport& ProbeFsBoundary() {
  static const FsBoundarySupport support{false, 0, false,
                                         "Windows 上没有 Landlock（这里的边界是 AppContainer）（OS boundary: disabled）"};
  return support;
}

// Windows has no /proc: nothing of a process is read through files there.
const PrivateProcSupport& ProbePrivateProc() {
  static const PrivateProcSupport support{false, "Windows 上没有 /proc，不需要私有 /proc（not available on this system）"};
  return support;
}

std::uint64_t OwnPidNamespace() { return 0; }
Pid PidFromNamespace(std::uint64_t, Pid pid) { return pid; }

base::Result<int> FsBoundaryAbi() {
  return base::Error::New("landlock_create_ruleset: 这个系统上没有 Landlock", "unsupported");
}

base::Result<std::shared_ptr<FsBoundary>> FsBoundary::Prepare(const std::vector<FsRule>&, const FsBoundaryOptions&) {
  return base::Error::New(ProbeFsBoundary().text, "unsupported");
}

FsBoundary::~FsBoundary() = default;
int FsBoundary::Apply() const noexcept { return ENOSYS; }
std::vector<int> FsBoundary::Descriptors() const { return {}; }

}  // namespace platform
