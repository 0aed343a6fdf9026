// Stand-ins for the services of the executor loop, for the executor's and
// the permission layer's tests: one object that answers for every service.
// A member left empty gives the plain answer written beside it; a test sets
// the members it looks at.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "executor/loop_services.h"

namespace fakes {

class FakeServices : public executor::TurnRunner,
                     public executor::SchedulerMaker,
                     public executor::WorkspaceSetup,
                     public executor::ToolServerUpkeep,
                     public executor::EnvironmentPrep,
                     public executor::WorkspaceMemory,
                     public executor::WorkspaceLook {
 public:
  // Empty: the turn does nothing and asks for no other turn.
  std::function<executor::TurnResult(executor::TurnEnv&)> turn;
  // Empty: no probe, so no environment report.
  std::function<std::optional<executor::EnvProbe>(const platform::CancelToken&)> probe;
  // Empty: every install fails as not built.
  std::function<executor::BootstrapOutcome(const platform::CancelToken&, const std::string&,
                                           const gateway::DevicePerms*)>
      bootstrap;
  // Empty: nothing refused, no needs.
  std::function<executor::InstallSplit(const std::vector<std::string>&, const std::string&)> split_denied_installs;
  std::function<std::vector<vocab::CapabilityNeed>(const std::vector<std::string>&, const gateway::DevicePerms&)>
      install_needs;
  // Empty: no memory read (the prompt is left as it is), records dropped,
  // checkpoints written by executor::WriteCheckpointFile.
  std::function<base::Result<executor::MemorySections>(const std::string&)> memory_context;
  std::function<executor::MemoryPutResult(const std::string&, const std::vector<executor::MemoryRecord>&)> memory_put;
  // Empty: no walk (no stamps) and no baseline.
  std::function<executor::WorkspaceScans(const std::string&, std::chrono::milliseconds)> scan;
  std::function<std::unique_ptr<executor::TurnChanges>(const platform::CancelToken&, const std::string&,
                                                       const executor::ScansWait&)>
      baseline;
  // Empty: nothing changed since the turn's start.
  std::function<std::optional<std::string>(const std::string&, const vocab::StampTable*)> interrupted;

  std::shared_ptr<executor::ExecutorSlots> slots = executor::ExecutorSlots::New();
  // Empty judges: the agent record's inventory carries no readiness verdict.
  runtimes::ContractHooks contract;

  executor::LoopServices Services() { return {*this, *this, *slots, *this, *this, *this, *this, *this, contract}; }

  executor::TurnResult Run(executor::TurnEnv& env) override { return turn ? turn(env) : executor::TurnResult{}; }
  std::unique_ptr<executor::Scheduler> Make(const front::Config& cfg,
                                            std::shared_ptr<runtimes::RuntimeAdapter> configured,
                                            const std::string& program) override {
    return executor::NewConfiguredOnlyScheduler(cfg, std::move(configured), program);
  }
  base::Error EnsureWorkspacePath(front::Config&, bool, executor::Printer&) override { return {}; }
  std::function<void()> StartAnnouncing(const platform::CancelToken&, const front::Config&) override {
    return [] {};
  }
  void EnsurePersistentRegistrations(executor::Printer&) override {}
  std::vector<executor::KeptService> KeptServices(const std::string&) override { return {}; }
  std::string ChildrenBrief(const platform::CancelToken&, gateway::Client&, const std::string&,
                            std::set<std::string>&) override {
    return {};
  }
  std::optional<executor::EnvProbe> Probe(const platform::CancelToken& ctx) override {
    return probe ? probe(ctx) : std::nullopt;
  }
  executor::BootstrapOutcome Bootstrap(const platform::CancelToken& ctx, const std::string& name,
                                       const gateway::DevicePerms* grants, executor::Printer&) override {
    if (bootstrap) return bootstrap(ctx, name, grants);
    executor::BootstrapOutcome b;
    b.error = base::Error::New("no installer in this test");
    return b;
  }
  executor::InstallSplit SplitDeniedInstalls(const std::vector<std::string>& failed,
                                             const std::string& task_text) override {
    return split_denied_installs ? split_denied_installs(failed, task_text) : executor::InstallSplit{};
  }
  std::string MachineLevelInstallNote(const std::vector<std::string>&) override { return {}; }
  std::vector<vocab::CapabilityNeed> InstallNeeds(const std::vector<std::string>& refused,
                                                  const gateway::DevicePerms& grants) override {
    return install_needs ? install_needs(refused, grants) : std::vector<vocab::CapabilityNeed>{};
  }
  void AutoPrepTick(const platform::CancelToken&, gateway::Client&, const front::Config&) override {}
  base::Result<executor::MemorySections> Context(const std::string& root) override {
    if (memory_context) return memory_context(root);
    return base::Error::New("no memory in this test");
  }
  executor::MemoryPutResult Put(const std::string& root, const std::vector<executor::MemoryRecord>& records) override {
    return memory_put ? memory_put(root, records) : executor::MemoryPutResult{};
  }
  base::Error SaveCheckpoint(const std::string& root, const executor::MemoryCheckpoint& cp) override {
    return executor::WriteCheckpointFile(root, cp);
  }
  executor::WorkspaceScans Scan(const std::string& dir, std::chrono::milliseconds budget) override {
    return scan ? scan(dir, budget) : executor::WorkspaceScans{};
  }
  std::unique_ptr<executor::TurnChanges> Baseline(const platform::CancelToken& ctx, const std::string& dir,
                                                  const executor::ScansWait& scans) override {
    return baseline ? baseline(ctx, dir, scans) : nullptr;
  }
  std::optional<std::string> InterruptedChanges(const std::string& dir, const vocab::StampTable* before) override {
    return interrupted ? interrupted(dir, before) : std::nullopt;
  }
};

}  // namespace fakes
