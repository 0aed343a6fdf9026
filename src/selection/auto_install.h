// Installing a missing Runtime for a task that no Runtime here can take:
// only npm packages marked for automatic install, never one already on
// PATH, and only behind the exec and web tiers of the task (else a
// permission card is filed for them). Every road ends in one note.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gateway/client.h"
#include "gateway/tasks.h"
#include "platform/cancel.h"
#include "vocab/task_parts.h"

namespace selection {

struct RuntimeInstallRecipe {
  std::string NPMPackage;
  std::vector<std::string> Bins;
  bool AutoInstall = false;
  std::string Why;
};

struct InstallResult {
  bool Success = false;
  base::Error Err;
  std::string Why;
};

// What the auto-install asks of the provisioning layer and the gateway;
// the program hands in the provisioning side. Without it no kind has a
// recipe; every empty member takes its default.
struct AutoInstallServices {
  std::function<std::optional<RuntimeInstallRecipe>(std::string_view kind)> recipe;
  // The tiers the install action lacks under the granted ones (exec, web).
  std::function<std::vector<std::string>(const vocab::GrantedTiers& effective)> missingTiers;
  // The permission needs to ask for before installing the kind.
  std::function<std::vector<vocab::CapabilityNeed>(const std::string& kind, const vocab::GrantedTiers& effective)>
      installNeeds;
  // Installs the kind behind a gate made from the granted tiers.
  std::function<InstallResult(const std::string& kind, const vocab::GrantedTiers& effective)> install;
  // Whether a program of that name is found on the agent's PATH.
  std::function<bool(const std::string& name)> onPath;
  // npm's global executable folder, or empty.
  std::function<std::string()> npmGlobalBin;
  std::function<gateway::PermsResult(const platform::CancelToken&, gateway::Client&, const std::string& task)>
      permissions;
  std::function<base::Result<bool>(const platform::CancelToken&, gateway::Client&, const std::string& task,
                                   const std::vector<vocab::CapabilityNeed>& needs)>
      requestPermissions;
  std::function<void(const std::string& line)> print;  // standard output
};

struct RuntimeInstallOutcome {
  std::string Kind;
  bool Installed = false;
  bool CardRaised = false;
  std::string Note;  // never empty
};

// `client` may be null (no gateway: permissions cannot be read). The second
// value (replan) is true exactly when a Runtime was installed.
std::pair<RuntimeInstallOutcome, bool> AutoInstallRuntime(const platform::CancelToken& ctx, gateway::Client* client,
                                                          const std::string& taskID,
                                                          const std::vector<std::string>& kinds,
                                                          const AutoInstallServices& svc = {});

std::vector<std::string> RuntimeAutoInstallCandidates(const std::vector<std::string>& kinds,
                                                      const AutoInstallServices& svc = {});
bool RuntimeAlreadyPresent(std::string_view kind, const AutoInstallServices& svc = {});
// Puts npm's global folder in front of the agent's PATH (never the process
// environment); the folder when it was just added, else empty.
std::string EnsureNpmGlobalBinOnPath(const AutoInstallServices& svc = {});
std::string RuntimeInstallStanceLine(const std::vector<std::string>& kinds, const AutoInstallServices& svc = {});
std::string FirstSentence(std::string_view text);

}  // namespace selection
