// `vantrel env`: the machine's developer tools for a person (a table) or a
// program (one JSON document), the dry-run plan of what the workspace's
// employees need, the evidence report to the gateway, and the installs.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "front/config.h"
#include "front/io.h"
#include "platform/cancel.h"
#include "provision/bootstrap.h"
#include "provision/plan.h"
#include "provision/records.h"
#include "workforce/provision_plan.h"

namespace envcmd {

struct EnvServices {
  // The workspace configuration of this machine (LoadConfig of "env"),
  // with its notes written to the given stream.
  std::function<base::Result<front::Config>(front::Io&)> loadConfig;
  std::function<std::vector<provision::EnvStatus>()> probeAll;
  std::function<provision::EnvStatus(std::string_view)> probe;
  std::function<std::vector<provision::BootstrapResult>(const std::vector<provision::EnvironmentRequirement>&,
                                                        const provision::InstallGate&)>
      bootstrapAll;
  std::string platform;  // the platform word of the evidence report
};
// `taken`: what the program took out of its environment at start (the token);
// `rules`: what loading the configuration asks of later layers; `install`:
// what installs reach beyond the machine (downloads, output).
EnvServices DefaultEnvServices(const front::TakenEnv& taken, const front::ConfigRules& rules,
                               const provision::InstallEnv& install);

base::Error RunEnv(const std::vector<std::string>& words, front::Io& io, const EnvServices& s);

// The plan of what this workspace's employees need here: reads the
// employee list (retry notices to `notices`) and probes the demanded tools.
base::Result<workforce::ProvisionPlan> BuildLocalProvisionPlan(const platform::CancelToken& ctx, front::Config cfg,
                                                               const EnvServices& s, std::ostream& notices);

// The system-level command that would install the tool; "" when none.
std::string SystemInstallCommand(const std::string& tool);

// The evidence report of the statuses (device, platform, time, items).
base::Json EnvEvidenceReport(const std::string& device, const std::string& platform,
                             const std::vector<provision::EnvStatus>& items);

}  // namespace envcmd
