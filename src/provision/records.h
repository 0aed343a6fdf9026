// The records that the provisioning code passes around: a developer tool's
// registry row, the result of probing a tool, an environment need, one
// planned install step and the outcome of one install.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace provision {

// How a tool can be installed: "userspace" (no change to the machine),
// "system" (administrator rights, services, vendor installers) or "none"
// (no automatic path).
inline constexpr char kLevelUserspace[] = "userspace";
inline constexpr char kLevelSystem[] = "system";
inline constexpr char kLevelNone[] = "none";

// Where a tool is expected: "HOST", "MANAGED_RUNTIME", "CONTAINER",
// "REMOTE_SERVICE", or empty.
inline constexpr char kScopeHost[] = "HOST";
inline constexpr char kScopeManagedRuntime[] = "MANAGED_RUNTIME";
inline constexpr char kScopeContainer[] = "CONTAINER";
inline constexpr char kScopeRemoteService[] = "REMOTE_SERVICE";

struct DockerProbeConfig {
  std::string ContainerName;
  std::string VersionCommand;  // run inside the container, split on white space
  std::string VersionPattern;  // first group is the version
  bool HealthCheck = false;    // also require the container's health status
};

struct ModuleProbeConfig {
  std::string Module;      // the name passed to import
  std::string PipPackage;  // the name passed to pip
};

// One registry row.
struct EnvEntry {
  std::string Name;
  std::vector<std::string> ProbeBinaries;  // without an executable suffix
  std::string VersionFlag;                 // split on white space when used
  std::string VersionPattern;              // RE2; first group is the version
  std::string BrewFormula;
  std::string BootstrapCommand;
  std::string Level;         // kLevel*
  std::string DefaultScope;  // kScope* or empty
  std::optional<DockerProbeConfig> DockerProbe;
  std::optional<ModuleProbeConfig> ModuleProbe;
  // An additional acceptance check: (ok, reason).
  std::function<std::pair<bool, std::string>()> CheckExtra;
  // Further places to look for a program that the search path lacks.
  std::function<std::vector<std::string>(const std::string& program)> ExtraLookupPaths;
};

// The probe's verdict on one tool.
inline constexpr char kEnvReady[] = "ENV_READY";
inline constexpr char kEnvAvailableManagedRuntime[] = "ENV_AVAILABLE_MANAGED_RUNTIME";
inline constexpr char kEnvAvailableContainer[] = "ENV_AVAILABLE_CONTAINER";
inline constexpr char kEnvAvailableRemote[] = "ENV_AVAILABLE_REMOTE";
inline constexpr char kEnvBootstrappableUserspace[] = "ENV_BOOTSTRAPPABLE_USERSPACE";
inline constexpr char kEnvRequiresSystemChange[] = "ENV_REQUIRES_SYSTEM_CHANGE";
inline constexpr char kBlockedEnvironment[] = "BLOCKED_ENVIRONMENT";

// Usable: the tool can be used without any install (ready, or provided by
// a managed environment, a container or a remote service).
bool Usable(std::string_view state);
// AutoFixable: a user-level install path exists.
bool AutoFixable(std::string_view state);

// Where a found tool comes from: "host", "container", "managed_runtime".
inline constexpr char kSourceHost[] = "host";
inline constexpr char kSourceContainer[] = "container";
inline constexpr char kSourceManagedRuntime[] = "managed_runtime";

struct EnvStatus {
  std::string Name;
  bool Installed = false;
  std::string Version;
  std::string BinaryPath;
  bool Satisfied = false;
  std::string State;
  std::string Source;
  std::string ContainerName;
  std::string Why;
};
base::Json EnvStatusToJson(const EnvStatus& s);
base::Error EnvStatusFromJson(const base::Json& j, EnvStatus* out);

struct EnvironmentRequirement {
  std::string Name;
  std::string MinVersion;
  bool Required = false;
  std::string BootstrapHint;
  std::string Scope;
};
base::Json EnvironmentRequirementToJson(const EnvironmentRequirement& r);
base::Error EnvironmentRequirementFromJson(const base::Json& j, EnvironmentRequirement* out);

// Install methods.
inline constexpr char kMethodManaged[] = "managed";
inline constexpr char kMethodPackageManager[] = "package_manager";
inline constexpr char kMethodShellCommand[] = "shell_command";
inline constexpr char kMethodSystem[] = "system";
inline constexpr char kMethodPythonVenv[] = "python_venv";

// One planned install step, as shown to the install gate.
struct InstallAction {
  std::string Tool;
  std::string Method;
  std::string Command;  // download address, command line or description
  bool Network = false;
  std::string Level;
  bool ReplaceBroken = false;
  std::string BrokenWhy;
};
bool operator==(const InstallAction& a, const InstallAction& b);

// The outcome of one install. Success, SkippedSystem, Unverified and Err
// tell the kinds apart; none of them set means there is no install path
// and Why says why.
struct BootstrapResult {
  std::string Name;
  bool Success = false;
  bool SkippedSystem = false;
  // The install ran without an error but the tool still does not pass its
  // check: reported as a failure (Err is set too), shown with ⚠.
  bool Unverified = false;
  base::Error Err;
  std::string Why;
};

// The marker a person sees for a result: "✓" installed and checked, "⚠"
// installed but not verified, "⏸" left for the user, "✗" refused or
// failed, "ⓘ" no install path.
std::string ResultMarker(const BootstrapResult& r);

}  // namespace provision
