// Recipes for tools that only install with administrator rights or a vendor
// installer (docker, xcode): fixed steps, an acceptance command, notes, and
// the reason when there is no unattended route on this system.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "provision/records.h"

namespace provision {

struct SystemStep {
  std::string Command;            // as the user and the gate see it
  std::vector<std::string> Argv;  // empty: Command through the platform shell
  bool Privileged = false;        // through "sudo -n" when not root (not on Windows)
  bool Background = false;        // started and not waited for
  bool Optional = false;          // a failure is noted and the plan goes on
};

struct SystemPlan {
  std::string Tool;
  std::vector<SystemStep> Steps;
  std::vector<std::string> Verify;  // acceptance command; empty: no wait
  bool VerifyPrivileged = false;
  std::chrono::milliseconds VerifyTimeout{0};
  std::vector<std::string> Notes;
  std::string VerifyFailHint;

  std::vector<std::string> Commands() const;
  // Off Windows, not root, and a step or the acceptance needs root.
  bool NeedsPrivilege() const;
};

struct SystemPlanChoice {
  SystemPlan plan;
  std::string reason;  // why there is no plan
  bool ok = false;
};

SystemPlanChoice SystemInstallPlan(const EnvEntry& entry);
SystemPlanChoice DockerInstallPlan();
// The Linux docker plan: the distribution's own package, then the service.
// Without a package manager that has docker, no plan.
SystemPlanChoice LinuxDockerPlan();
// One "system" action per step.
std::vector<InstallAction> SystemPlanActions(const SystemPlan& plan);
// The user the docker group membership is for: SUDO_USER, USER, USERNAME.
std::string InvokingUser();

}  // namespace provision
