// Before a claimed task's first turn: the machine's developer tools are
// reported to the gateway as evidence, and the gateway's install
// instructions are carried out behind a gate that allows only what the
// task's granted tiers cover. Also the install retry of a turn whose Runtime
// choice found no Runtime.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "executor/choice.h"
#include "base/error.h"
#include "base/json.h"
#include "executor/printer.h"
#include "executor/scheduler.h"
#include "gateway/client.h"
#include "gateway/tasks.h"
#include "platform/cancel.h"
#include "vocab/task.h"
#include "vocab/task_parts.h"

namespace executor {

// The developer-tool probe of this machine: every tool's status as the
// environment report carries it.
struct EnvProbe {
  std::vector<base::Json> items;
  bool all_satisfied = true;
};

struct BootstrapOutcome {
  bool installed = false;
  bool no_unattended_path = false;  // nothing can be installed unattended on this platform
  base::Error error;
  std::string message;
};

struct InstallSplit {
  std::vector<std::string> refused;        // refused for missing tiers
  std::vector<std::string> machine_level;  // need the machine's administrator
};

// Provisioning as the loop reaches it: the probe of this machine's
// developer tools, the installs the gateway asks for, and the preparation
// of hired employees' environments between passes.
class EnvironmentPrep {
 public:
  virtual ~EnvironmentPrep() = default;
  // None: this build has no probe, and no report is made.
  virtual std::optional<EnvProbe> Probe(const platform::CancelToken& ctx) = 0;
  // Installs the tool `name` allowed by `grants` (null: no install gate,
  // every install is refused); what the installers print goes to `out`.
  virtual BootstrapOutcome Bootstrap(const platform::CancelToken& ctx, const std::string& name,
                                     const gateway::DevicePerms* grants, Printer& out) = 0;
  // The failed installs refused for missing tiers and those that need the
  // machine's administrator; the note for the latter (empty: none said);
  // the permission needs of the refused ones.
  virtual InstallSplit SplitDeniedInstalls(const std::vector<std::string>& failed, const std::string& task_text) = 0;
  virtual std::string MachineLevelInstallNote(const std::vector<std::string>& names) = 0;
  virtual std::vector<vocab::CapabilityNeed> InstallNeeds(const std::vector<std::string>& refused,
                                                          const gateway::DevicePerms& grants) = 0;
  // One step of the hired employees' environment preparation, after a pass.
  virtual void AutoPrepTick(const platform::CancelToken& ctx, gateway::Client& c, const front::Config& cfg) = 0;
};

// Reports the environment `probe` found and carries out the gateway's
// install instructions; everything is printed and passed over.
// `may_install`, when given, is asked (and waited for) before the first
// install instruction is carried out: a pre-check started with the claim
// installs nothing before the task may go, and nothing at all when it never
// does (false).
// The installs pass a gate made from the task's grants (a child task's
// narrowed to its ceiling); without them nothing is installed.
void EnvPreCheck(EnvironmentPrep& env, const platform::CancelToken& ctx, gateway::Client& c, Printer& out,
                 const vocab::CommandPayload& task, const EnvProbe& probe,
                 const std::function<bool()>& may_install = {});

struct InstallRetry {
  RuntimeChoice choice;
  bool changed = false;  // anything was tried or learnt
};
InstallRetry RetryAfterRuntimeInstall(const platform::CancelToken& ctx, gateway::Client& c, Printer& out,
                                      Scheduler& scheduler, const vocab::CommandPayload& task, RuntimeChoice choice);

}  // namespace executor
