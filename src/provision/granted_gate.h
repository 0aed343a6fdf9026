// The install gate made from the tiers granted to a device or a task: an
// install runs a command nobody reviewed and usually downloads, so it needs
// exec, web (unless it needs no network) and, for a system-level step,
// sysops. With the texts that explain a refusal and the needs to ask for.
#pragma once

#include <string>
#include <vector>

#include "provision/plan.h"
#include "provision/records.h"
#include "vocab/perm.h"
#include "vocab/task_parts.h"

namespace provision {

// exec, web, plus sysops for a Level of exactly "system".
std::vector<std::string> TiersFor(const InstallAction& action);
// The tiers of TiersFor not granted, in order; web only when the action
// needs the network.
std::vector<std::string> MissingInstallTiers(const vocab::GrantedTiers& effective, const InstallAction& action);
// Refuses an action while tiers are missing, naming them and the command.
InstallGate GrantedInstallGate(const vocab::GrantedTiers& effective);
// The tiers missing for any install of the tool (a representative action
// with network, system-level when one of its planned actions is).
std::vector<std::string> MissingInstallTiersForTool(const std::string& tool, const vocab::GrantedTiers& effective);
// "exec（执行脚本 / 命令） + web（访问互联网）".
std::string TierNames(const std::vector<std::string>& tiers);
// The permission needs to ask for before these tools can be installed.
std::vector<vocab::CapabilityNeed> InstallNeeds(const std::vector<std::string>& tools,
                                                const vocab::GrantedTiers& effective);

// Whether the tool is one of the machine's base toolchains (BaseToolchains).
bool IsBaseToolchain(const std::string& tool);
// Failed installs of a task's environment pre-check, in input order: those
// that belong to the task, and the machine-level ones (base toolchains the
// task's text does not name; one without hint words counts as named).
struct DeniedInstalls {
  std::vector<std::string> task_level;
  std::vector<std::string> machine_level;
};
DeniedInstalls SplitDeniedInstalls(const std::vector<std::string>& tools, const std::string& task_text);
// The one-line notice that base toolchains are missing for the machine, not
// for the task, and how to install them. `tools` is not empty.
std::string MachineLevelInstallNote(const std::vector<std::string>& tools);

}  // namespace provision
