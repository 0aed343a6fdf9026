/*
 * Connects the tool channel to the executor and to the tool-server command. Upkeep answers the
 * executor: it relays registration messages to the printer, lists the kept services of one
 * workspace and briefs a parent on its child tasks. ToolServerCommand runs the server with an
 * installer whose callbacks map a program to a tool, plan its install steps and carry them out
 * under the granted tiers.
 */
#include "base/build_info.h"
#include "command_handlers.h"
#include "services.h"
#include "wire_envcmd.h"

#include <ostream>
#include <sstream>

#include "enforce/exec_gate.h"
#include "gateway/tasks.h"
#include "provision/bootstrap.h"
#include "provision/plan.h"
#include "provision/registry.h"
#include "provision/runtime_installs.h"
#include "toolchannel/child_tasks.h"
#include "toolchannel/kept_services.h"
#include "toolchannel/ondemand.h"
#include "toolchannel/registration.h"
#include "toolchannel/server.h"
#include "toolchannel/service_records.h"
#include "vocab/config_roots.h"
#include "vocab/scope.h"

namespace {

// An unknown tool gives an empty list, the same answer as a known tool without probe binaries.
std::vector<std::string> ProbeBinariesOf(std::string_view tool) {
  auto row = provision::LookupEnvEntry(tool);
  return row ? row->ProbeBinaries : std::vector<std::string>{};
}

// The environment registry is searched first, so a program listed in both tables resolves to the
// registry name, not to a Runtime's Kind. The match is exact, and an empty result means neither
// table has it.
std::string ToolForProgram(std::string_view program) {
  for (const auto& [name, entry] : provision::EnvRegistry()) {
    for (const auto& bin : entry.ProbeBinaries) {
      if (bin == program) return name;
    }
  }
  for (const auto& row : provision::AllRuntimeInstalls()) {
    if (row.NPMPackage.empty()) continue;
    for (const auto& bin : row.Bins) {
      if (bin == program) return row.Kind;
    }
  }
  return {};
}

// The tool channel across the executor's tasks.
class Upkeep : public executor::ToolServerUpkeep {
 public:
  // The kinds that only read a lasting configuration get the tool server
  // registered there.
  void EnsurePersistentRegistrations(executor::Printer& out) override {
    // The messages are collected first and reach the printer as whole lines only after the
    // registration call returns.
    std::ostringstream s;
    toolchannel::EnsurePersistentMCPRegistrations(s, [] {
      enforce::SelfBin self = enforce::ExecGuardSelfBin();
      return std::pair<std::string, std::string>{self.path, self.refusal};
    });
    std::istringstream in(s.str());
    for (std::string l; std::getline(in, l);) out.Line(l);
  }
  std::vector<executor::KeptService> KeptServices(const std::string& workspace) override {
    std::vector<executor::KeptService> out;
    const std::string root = vocab::CanonicalPath(workspace);
    for (const auto& s : toolchannel::LiveKeptServices(toolchannel::KeptServicesDir(vocab::MarrowBayConfigRoot()))) {
      // Without the check for an empty root, a workspace that yields no canonical path would match
      // records whose workspace is empty.
      if (root.empty() || s.workspace != root) continue;
      out.push_back({s.task_id, s.name, s.log, s.kill_hint, s.pid});
    }
    return out;
  }
  // Finished child tasks are told to their parent's next round.
  std::string ChildrenBrief(const platform::CancelToken& ctx, gateway::Client& c, const std::string& parent,
                            std::set<std::string>& seen) override {
    gateway::TaskListResult all = gateway::AllCommands(c, ctx);
    // On a failed listing `seen` stays untouched, so a later call can still report those tasks.
    if (all.error) return {};
    return toolchannel::ChildrenBriefFor(all.tasks, parent, seen);
  }
};

// The developer tools a command of the tool server may install on demand:
// the provisioning layer's registry, plans and installer.
toolchannel::OnDemandInstaller ProgramOnDemandInstaller() {
  toolchannel::OnDemandInstaller inst;
  inst.tool_for_program = ToolForProgram;
  inst.probe_binaries = ProbeBinariesOf;
  inst.plan = [](std::string_view tool) -> base::Result<std::vector<toolchannel::InstallStep>> {
    auto actions = provision::PlannedActions(tool);
    if (!actions.ok()) return actions.error();
    std::vector<toolchannel::InstallStep> steps;
    for (const auto& a : *actions) steps.push_back({a.Command, a.Network, a.Level == "system"});
    return steps;
  };
  inst.bootstrap = [](std::string_view tool, const toolchannel::TierSet& granted, std::ostream& progress) {
    provision::InstallGate gate = [granted](const provision::InstallAction& a) {
      // The step must be built from the same three values as in `plan`, or the gate would judge a
      // different step from the one planned.
      return toolchannel::InstallStepAllowed({a.Command, a.Network, a.Level == "system"}, granted);
    };
    progress << "↻ 按需安装 " << tool << " …\n";
    // Flushed so that the notice goes out before the install begins.
    progress.flush();
    provision::BootstrapResult r = provision::Bootstrap(tool, gate, ProgramInstallEnv());
    toolchannel::InstallOutcome out;
    out.success = r.Success;
    if (r.Err) out.error = r.Err.message();
    out.why = r.Why;
    return out;
  };
  return inst;
}

}  // namespace

front::WordsHandler ToolServerCommand() {
  return [version = base::Stamps().version](const front::Words& words, front::Io& io) {
    return toolchannel::RunToolServer(words, io.err, version, ProgramOnDemandInstaller());
  };
}

std::unique_ptr<executor::ToolServerUpkeep> NewToolServerUpkeep() { return std::make_unique<Upkeep>(); }
