// On-demand installation of a developer tool that a command needs: the
// tool registry and the installer belong to a later layer, whose services
// the program hands to the tool server (ServerEnv::installer). Without them
// no command is recognised and nothing is installed.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "toolchannel/server_params.h"

namespace toolchannel {

struct InstallStep {
  std::string command;  // what will be run, for the user
  bool network = false;
  bool system = false;  // a machine-level step
};

struct InstallOutcome {
  bool success = false;
  std::string error;  // the installer's failure
  std::string why;    // why there is no way to install it here
};

struct OnDemandInstaller {
  // The registry name of the tool a program name belongs to (exact, case
  // counts); "" when none.
  std::function<std::string(std::string_view program)> tool_for_program;
  // The program names that show the tool is present.
  std::function<std::vector<std::string>(std::string_view tool)> probe_binaries;
  // The steps an install would take, nothing run.
  std::function<base::Result<std::vector<InstallStep>>(std::string_view tool)> plan;
  // Installs the tool; every step is allowed only with its tiers granted.
  std::function<InstallOutcome(std::string_view tool, const TierSet& granted, std::ostream& progress)> bootstrap;
};

// The tool that the command's program belongs to: its first word, folder
// and a trailing ".exe" dropped; "" when unknown or the installer has no
// registry.
std::string OnDemandTool(const OnDemandInstaller& installer, std::string_view command);
// The tiers one step needs: exec, web when it downloads, sysops when it
// changes the machine.
std::vector<std::string> InstallTiersFor(const InstallStep& step);
// Whether every step of `steps` is allowed with `granted`; the refusal names
// the missing tiers and the step.
base::Error InstallStepAllowed(const InstallStep& step, const TierSet& granted);

}  // namespace toolchannel
