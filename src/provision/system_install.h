// Running a system-level recipe unattended: every step shown to the gate
// first, privileged steps through "sudo -n" (never a password prompt), the
// acceptance command retried until it passes, then a fresh probe.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "provision/plan.h"
#include "provision/records.h"
#include "provision/system_plan.h"

namespace provision {

BootstrapResult BootstrapSystem(const InstallGate& gate, const EnvEntry& entry);
BootstrapResult RunSystemPlan(const SystemPlan& plan, const EnvEntry& entry);
base::Error WaitVerify(const SystemPlan& plan);
// Runs a package-manager command line whose parts may start with "sudo "
// as one shell under one "sudo -n".
base::Error RunPrivilegedShell(const std::string& tool, const std::string& command);
// The command with a leading "sudo " removed from each " && " part, and
// whether any was removed.
std::pair<std::string, bool> StripSudoPerSegment(std::string_view command);
// What to do next after a failed package install, with the reason read
// from its output when one is recognised.
std::string PackageInstallNextStep(const std::string& command, const std::string& output);
// No error when sudo runs without a password.
base::Error SudoUsable();

}  // namespace provision
