// Installing one tool (or what a list of needs lacks): choose the route,
// show every step to the caller's install gate before running it, run the
// route's installer and report the outcome. Never raises: a refusal, a
// failure and a missing route are all results.
#pragma once

#include <string_view>
#include <vector>

#include "provision/machine.h"
#include "provision/plan.h"
#include "provision/records.h"
#include "provision/toolchain_install.h"

namespace provision {

// What an install reaches beyond the machine's own programs, as the caller
// hands it in: the downloads of managed toolchains (their archives and the
// vendors' sum lists; without a fetcher every download fails with a fixed
// text) and where the install programs' standard output goes (empty: the
// agent's standard output).
struct InstallEnv {
  ArtifactFetcher archives;
  ArtifactFetcher sums;
  InstallOutput output;
};

BootstrapResult Bootstrap(std::string_view name, const InstallGate& gate, const InstallEnv& env = {});
// Installs the fixable, then the system-change needs of the list; needs
// already satisfied and blocked or unknown ones get no result.
std::vector<BootstrapResult> BootstrapAll(const std::vector<EnvironmentRequirement>& reqs, const InstallGate& gate,
                                          const InstallEnv& env = {});
BootstrapResult BootstrapViaPackageManager(const InstallGate& gate, const EnvEntry& entry, const InstallEnv& env = {});

// The text of an install that ran but whose tool still does not pass its
// check; such a result has Unverified and Err set, never Success.
inline constexpr char kStillNotPassing[] = "安装命令已执行但环境检查仍未通过（可能需要重启 shell 或 source profile）";

}  // namespace provision
