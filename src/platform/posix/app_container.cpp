/*
 * Answers the AppContainer calls on systems that have no such thing. Each operation ignores its
 * arguments, does nothing and returns the same "unsupported" error, so a caller can tell this case
 * by its kind. ProbeAppContainer is the exception: it reports no support as a plain value, with
 * the same text as the reason, and cannot fail.
 */
#include "platform/app_container.h"

namespace platform {
namespace {

constexpr const char* kNone = "AppContainer 只在 Windows 上有";

base::Error None() { return base::Error::New(kNone, "unsupported"); }

}  // namespace

AppContainerSupport ProbeAppContainer() { return {false, kNone}; }

base::Result<std::string> CreateAppContainerProfile(const std::string&, const std::string&, const std::string&,
                                                    const std::vector<std::string>&) {
  return None();
}
base::Result<std::string> DeriveAppContainerSid(const std::string&) { return None(); }
base::Error DeleteAppContainerProfile(const std::string&) { return None(); }
base::Error CheckSidTexts(const std::vector<std::string>&) { return None(); }
base::Error GrantAccess(const std::string&, const std::string&, const std::vector<AccessEntry>&) { return None(); }
base::Error RevokeAccess(const std::string&, const std::string&) { return None(); }
base::Result<std::vector<AccessEntry>> AccessEntriesOf(const std::string&, const std::string&) { return None(); }
base::Result<std::unique_ptr<Process>> StartProcessInAppContainer(const ProcessSpec&, const AppContainerStart&) {
  return None();
}

}  // namespace platform
