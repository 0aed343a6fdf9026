// The Windows form of the OS boundary: a Runtime runs inside an AppContainer
// whose identity is given exactly the run's grant set as access entries on
// files and folders. The system calls come in through AppContainerCalls (the
// platform layer's, or a test's), so the whole preparation runs anywhere.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "enforce/app_container.h"
#include "enforce/boundary_grants.h"
#include "enforce/linux_boundary.h"
#include "enforce/sandbox_plan.h"
#include "platform/app_container.h"
#include "platform/process.h"
#include "runtimes/launch.h"

namespace enforce {

inline constexpr const char* kAcProfileDescription =
    "MarrowBay 六档权限的外层边界（AppContainer）—— 由 sandbox_appcontainer_windows 生成，不要手改";

struct AppContainerCalls {
  std::function<platform::AppContainerSupport()> probe;
  // Creates the named profile with the run's display name, description and
  // capabilities; its SID as text.
  std::function<base::Result<std::string>(const std::string& name, const std::vector<std::string>& capabilitySids)>
      createProfile;
  std::function<base::Result<std::string>(const std::string& name)> deriveSid;
  std::function<base::Error(const std::vector<std::string>& sids)> checkSids;
  // Kind "not_found": the path does not exist.
  std::function<base::Error(const std::string& path, const std::string& sid, const std::vector<AcAceEntry>& entries)>
      grant;
  std::function<base::Error(const std::string& path, const std::string& sid)> revoke;
  std::function<base::Result<std::unique_ptr<platform::Process>>(const platform::ProcessSpec& spec,
                                                                  const platform::AppContainerStart& container)>
      start;
  // Whether the path is a folder (its entries are then inherited below it).
  std::function<bool(const std::string& path)> isDir;
  std::function<bool(const std::string& path)> exists;
};
// The platform layer's calls (they fail with kind "unsupported" off Windows).
AppContainerCalls PlatformAppContainerCalls();

// The profile's SID: created with the capabilities, or derived when the
// profile exists from an earlier run.
base::Result<std::string> EnsureAppContainerSid(const std::string& name, const std::vector<std::string>& capabilitySids,
                                                const AppContainerCalls& calls);

// The grant set written in order. A path that does not exist is listed as
// missing, an advisory rule that cannot be written as skipped; the first
// required rule that cannot be written stops it with an error (what was
// written stays).
struct AcApplied {
  std::vector<std::string> applied, missing, advisory;
};
base::Result<AcApplied> ApplyAppContainerGrants(const std::vector<AcGrant>& grants, const std::string& sid,
                                                const AppContainerCalls& calls);

// "Windows AppContainer profile=<name> capabilities=[a b] 目录授权=N条（advisory 跳过 A 条 · 不存在跳过 M 条）".
std::string AppContainerSummary(const AcApplied& a, const SandboxPlan& plan);

// Host facts of a wrap; empty members read this machine.
struct WindowsWrapHost {
  BoundarySwitch boundarySwitch;  // required
  AppContainerCalls calls;        // empty members: the platform's
  std::string userProfile;        // default: USERPROFILE, else the home folder
  std::string systemTemp;         // default: the system's temporary folder
  std::vector<std::string> toolchainRoots;
  LookPathFn lookPath;
  // This process's environment (empty: the real one); a command without an
  // environment of its own starts in it, less the agent's MARROWBAY_* settings.
  std::function<std::vector<std::string>()> processEnv;
};

// Wraps one Runtime start in the run's AppContainer: with the switch off,
// "无 —— " and the reason; without a plan, nothing; where AppContainers
// cannot be made, "无 —— " and why, or (switched on explicitly) a starter
// that fails. Otherwise the profile, capabilities and access entries are
// prepared now and the starter starts the Runtime inside the container. A
// preparation that fails gives a starter that fails with the reason: the
// run never goes on unconfined. Entries granted on system folders (sysops
// targets) are revoked when the last run holding them in this process ends.
runtimes::SandboxWrap WrapWithAppContainer(const runtimes::PreparedCommand& cmd, const SandboxPlan* plan,
                                           const WindowsWrapHost& host);

}  // namespace enforce
