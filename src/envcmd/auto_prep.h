// The executor's automatic preparation of the development environment of
// the AI employees bound to this device: once per polling pass it reports
// the machine's evidence when the gateway needs it, and when an employee
// lacks a required tool it installs what the device's granted tiers allow,
// recording the run on the gateway ("fixing", then "done" with one outcome
// a tool). A finished plan key is never run twice.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "front/config.h"
#include "gateway/client.h"
#include "platform/cancel.h"
#include "provision/bootstrap.h"
#include "provision/plan.h"
#include "provision/records.h"
#include "vocab/perm.h"

namespace envcmd {

struct AutoPrepServices {
  std::function<std::vector<provision::EnvStatus>()> probeAll;
  std::function<provision::EnvStatus(std::string_view)> probe;
  std::function<std::vector<provision::BootstrapResult>(const std::vector<provision::EnvironmentRequirement>&,
                                                        const provision::InstallGate&)>
      bootstrapAll;
  std::function<provision::BootstrapResult(std::string_view, const provision::InstallGate&)> bootstrap;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::string platform;
};
// `install`: what installs reach beyond the machine (downloads, output).
AutoPrepServices DefaultAutoPrepServices(const provision::InstallEnv& install);

// One outcome of a provisioning run, for a person and for the gateway.
base::Json OutcomeFor(const std::string& tool, bool found, const provision::BootstrapResult& r,
                      const vocab::GrantedTiers& granted);
// The text with every environment-state word replaced by its label.
std::string Humanize(std::string_view text);

class AutoPrep {
 public:
  explicit AutoPrep(AutoPrepServices s) : s_(std::move(s)) {}
  // One pass; every failure is one printed line, never an error.
  void Tick(const platform::CancelToken& ctx, gateway::Client& c, const front::Config& cfg, std::ostream& out);

 private:
  AutoPrepServices s_;
  std::chrono::steady_clock::time_point lastRun_{};
  bool ran_ = false;
  bool envReported_ = false;
  std::set<std::string> completedKeys_;
};

}  // namespace envcmd
