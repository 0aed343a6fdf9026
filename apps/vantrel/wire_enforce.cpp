// Permission enforcement in the program: the shim test of the start-up, the
// internal exec-guard word, grant and perms, the OS boundary check the
// Runtime layer asks, and the permission services of every turn (arguments,
// refusals, the exec guard, the OS boundary plan, the refusal handling).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>

#include "wire_enforce.h"
#include "services.h"
#include "turn_parts.h"

#include "base/timefmt.h"
#include "enforce/auth_paths.h"
#include "enforce/auth_probe.h"
#include "enforce/boundary_services.h"
#include "enforce/broker.h"
#include "enforce/grants.h"
#include "enforce/denial_handling.h"
#include "enforce/denials.h"
#include "enforce/exec_gate.h"
#include "enforce/os_boundary.h"
#include "enforce/perm_args.h"
#include "enforce/parity.h"
#include "enforce/sandbox_plan.h"
#include "enforce/shim.h"
#include "command_handlers.h"
#include "front/dispatch.h"
#include "platform/process.h"
#include "runtimes/child_env.h"
#include "runtimes/launch.h"
#include "runtimes/own_auth.h"
#include "toolchannel/child_broker.h"
#include "toolchannel/registration.h"
#include "toolchannel/service_records.h"
#include "vocab/config_roots.h"
#include "vocab/text_util.h"

namespace {

// The running turns by task: their gate and OS boundary plan, for the
// services the executor starts on their behalf.
struct TurnRun {
  std::shared_ptr<enforce::ExecGate> gate;
  executor::BoundaryPlan plan;
  enforce::PermissionBroker* perms = nullptr;  // the run's; lives until its broker has stopped
};
struct TurnRuns {
  std::mutex mu;
  std::map<std::string, TurnRun> by_task;
};
TurnRuns& Runs() {
  static TurnRuns* r = new TurnRuns;  // read by broker threads until exit
  return *r;
}

// The turn's answer to a tier the user approved while its Runtime runs,
// asked on the broker's threads; until the turn sets one every approval is
// an ordinary grant.
class GrantedHook {
 public:
  using Fn = std::function<bool(const std::string& tier, const std::string& command)>;
  void Set(Fn fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  bool operator()(const std::string& tier, const std::string& command) const {
    Fn fn;
    {
      std::lock_guard lock(mu_);
      fn = fn_;
    }
    return fn && fn(tier, command);
  }

 private:
  mutable std::mutex mu_;
  Fn fn_;
};

class RunGate : public executor::TurnGate {
 public:
  // `ahead`: the gate's environment, for the folder of the next run made
  // once this one is closed (none: no folder is made ahead).
  RunGate(std::shared_ptr<enforce::ExecGate> gate, std::unique_ptr<enforce::PermissionBroker> perms,
          std::unique_ptr<enforce::ExecGateBroker> broker, std::string task, std::shared_ptr<GrantedHook> granted,
          std::optional<enforce::GateEnv> ahead = std::nullopt)
      : gate_(std::move(gate)),
        perms_(std::move(perms)),
        broker_(std::move(broker)),
        task_(std::move(task)),
        granted_(std::move(granted)),
        ahead_(std::move(ahead)) {
    if (gate_->Built() && !task_.empty()) {
      std::lock_guard lock(Runs().mu);
      Runs().by_task[task_] = {gate_, nullptr, perms_.get()};
    }
  }
  ~RunGate() override { Close(); }
  std::shared_ptr<const enforce::ExecGate> Launch() const override { return gate_->Built() ? gate_ : nullptr; }
  std::shared_ptr<enforce::ExecGate> Gate() const override { return gate_; }
  std::vector<executor::GateEntry> Refusals() override {
    std::vector<executor::GateEntry> out;
    for (const auto& e : gate_->Tally().entries) {
      if (e.verdict == "allow" && !e.scope) continue;
      out.push_back(e);
    }
    return out;
  }
  void Close() override {
    if (broker_) broker_->Stop();
    {
      std::lock_guard lock(Runs().mu);
      auto it = Runs().by_task.find(task_);
      if (it != Runs().by_task.end() && it->second.gate == gate_) Runs().by_task.erase(it);
    }
    gate_->Close();
    // The next run's folder is made now, while the executor waits for work,
    // rather than at the opening of that run.
    if (ahead_ && gate_->Built()) enforce::MakeExecGateFolderAhead(*ahead_);
    ahead_.reset();
  }
  std::string ContextPath() const override { return gate_->Built() ? gate_->ctx_path() : std::string(); }
  executor::GateTally Tally() override { return gate_->Tally(); }
  std::string MissingWhy() const override { return gate_->Built() ? std::string() : gate_->MissingWhy(); }
  void OnGranted(std::function<bool(const std::string& tier, const std::string& command)> hook) override {
    granted_->Set(std::move(hook));
  }
  base::Error RefreshGranted(const std::map<std::string, bool>& grants, const std::vector<std::string>& rerun) override {
    return gate_->Built() ? gate_->RefreshGranted(grants, rerun) : base::Error();
  }
  base::Error NoteConfined(bool confined) override {
    return gate_->Built() ? gate_->NoteConfined(confined) : base::Error();
  }

 private:
  std::shared_ptr<enforce::ExecGate> gate_;
  std::unique_ptr<enforce::PermissionBroker> perms_;  // outlives the broker that asks it
  std::unique_ptr<enforce::ExecGateBroker> broker_;
  std::string task_;
  std::shared_ptr<GrantedHook> granted_;  // asked by the broker's threads
  std::optional<enforce::GateEnv> ahead_;
};

// The gate of one run, announced only when the child's PATH reaches it.
// A run inside the OS boundary gets a temporary folder of its own; the
// gate makes it first, so that its context names it to the shims and the
// tool server.
enforce::GateEnv RunGateEnv(const std::string& workspace) {
  enforce::GateEnv genv;
  genv.own_temp = enforce::RunGetsOwnTemp(platform::HostOs(), workspace, vocab::ProcessGetenv);
  return genv;
}

// The gate's folder and shims, made before the run's grants are known.
std::shared_ptr<enforce::ExecGateFolder> GateFolderAhead(const std::string& workspace) {
  if (vocab::text::TrimSpace(workspace).empty()) return nullptr;
  return enforce::PrepareExecGateFolder(RunGateEnv(workspace));
}

std::unique_ptr<executor::TurnGate> ExecGateForRun(const platform::CancelToken& ctx, gateway::Client& client,
                                                   executor::Printer& out, const vocab::ScopedPerms& scope,
                                                   const std::string& kind, std::chrono::nanoseconds ask_wait,
                                                   std::shared_ptr<enforce::ExecGateFolder> ahead) {
  if (ask_wait <= std::chrono::nanoseconds::zero()) ask_wait = std::chrono::minutes(30);
  std::shared_ptr<enforce::ExecGate> gate =
      ahead ? enforce::PrepareExecGate(scope.TaskID, kind, ask_wait, scope, std::move(ahead))
            : enforce::PrepareExecGate(scope.TaskID, kind, ask_wait, scope, RunGateEnv(scope.Workspace));
  auto granted = std::make_shared<GrantedHook>();
  if (!gate->Built()) {
    out.Line("  ⚠️ " + executor::Safe(enforce::ExecGateMissingNotice(gate->MissingWhy())));
    return std::make_unique<RunGate>(gate, nullptr, nullptr, scope.TaskID, granted);
  }
  if (std::string why = gate->PathCheck(gate->Env(platform::Environ())); !why.empty()) {
    out.Line("  ⚠️ " + executor::Safe(enforce::ExecGateNotInForceNotice(why)));
  } else {
    out.Line("  🛡 CLI 权限闸已装上（" + std::to_string(gate->shim_count()) + " 个命令走这道闸）—— 它不依赖 " + kind +
             " 认不认我们的参数");
  }
  // A child task's grants, read again while it runs, stay within its
  // parent's ceiling: the cards its commands ask for, the sudo and service
  // runs, the services started on its behalf.
  std::unique_ptr<enforce::PermissionBroker> perms = enforce::GatewayPermissionBroker(client, scope.ParentCeiling);
  enforce::BrokerOptions opts;
  opts.on_notice = [&out](const std::string& line) { out.Line("  " + executor::Safe(line)); };
  // A tier that widens the Runtime's OS boundary restarts it inside the
  // new one, as the turn decides.
  opts.on_granted = [granted](const std::string& tier, const std::string& command) {
    return (*granted)(tier, command);
  };
  // Child tasks and plans the Runtime asks for are made by this broker, and
  // its background services started outside the Runtime's process tree that
  // the end of the run stops.
  opts.kinds = toolchannel::ChildTaskAskHandlers({perms.get(), &client});
  opts.kinds[std::string(toolchannel::kServiceStartAsk)] = toolchannel::ServiceStartAskHandler(ServiceRunOfTask);
  std::unique_ptr<enforce::ExecGateBroker> broker =
      enforce::StartExecGateBroker(ctx, perms.get(), gate, scope.TaskID, std::move(opts));
  return std::make_unique<RunGate>(gate, std::move(perms), std::move(broker), scope.TaskID, granted,
                                   RunGateEnv(scope.Workspace));
}

// The plan of the task's run, for the services started on its behalf.
void RememberPlan(const std::string& task_id, const executor::BoundaryPlan& plan) {
  std::lock_guard lock(Runs().mu);
  auto it = Runs().by_task.find(task_id);
  if (it != Runs().by_task.end()) it->second.plan = plan;
}

// The OS boundary plan of one run of the turn (none when the switch is off
// or this host cannot confine a Runtime, with the reason).
std::pair<executor::BoundaryPlan, std::string> BoundaryPlanForTurn(const vocab::ScopedPerms& scope,
                                                                   const std::string& kind,
                                                                   const executor::RunFiles& files) {
  enforce::PlanRequest req;
  req.workspace = scope.Workspace;
  req.granted = scope.Effective();
  req.kind = kind;
  req.runHome = files.run_home;
  enforce::RunBoundaryPlan b = enforce::BoundaryPlanForRun(req, enforce::HostPlanEnv(), {}, vocab::ProcessGetenv, files.tool_journal);
  if (b.plan && (!files.mcp_config.empty() || !files.mcp_dirs.empty())) {
    auto plan = std::make_shared<enforce::SandboxPlan>(*b.plan);
    plan->McpConfig = files.mcp_config;
    plan->McpDirs = files.mcp_dirs;
    b.plan = std::move(plan);
  }
  RememberPlan(scope.TaskID, b.plan);
  return {std::move(b.plan), std::move(b.noBoundaryWhy)};
}

// The turn's plan with its tool channel's files: what BoundaryPlanForTurn
// gives for them, since the plan takes the journal and the MCP
// configuration as they are and nothing else of them.
executor::BoundaryPlan PlanWithRunFiles(const executor::BoundaryPlan& plan, const std::string& task_id,
                                        const executor::RunFiles& files) {
  if (!plan) return nullptr;
  auto with = std::make_shared<enforce::SandboxPlan>(*plan);
  with->ToolJournal = files.tool_journal;
  if (!files.mcp_config.empty()) with->McpConfig = files.mcp_config;
  with->McpDirs = files.mcp_dirs;
  executor::BoundaryPlan out = std::move(with);
  RememberPlan(task_id, out);
  return out;
}

// The permission layer's services to the turn.
class Enforcement : public executor::RunEnforcement {
 public:
  base::Result<vocab::PermArgs> PermArgs(const runtimes::RuntimeAdapter& adapter,
                                         const vocab::ScopedPerms& scope) override {
    return enforce::BuildPermArgs(adapter, scope);
  }
  std::vector<executor::RuntimeDenial> DetectDenials(std::string_view kind, std::string_view out,
                                                     std::string_view err) override {
    std::vector<executor::RuntimeDenial> found;
    for (const auto& d : enforce::DetectPermissionDenials(kind, out, err)) found.push_back({d.Tool, d.Command, d.Reason});
    return found;
  }
  std::vector<executor::LoginPath> LoginPaths(std::string_view kind, std::string_view home) override {
    std::vector<executor::LoginPath> paths;
    for (const auto& p : enforce::RuntimeOwnAuthPathSpecs(kind, home)) paths.push_back({p.Path, p.IsDir});
    return paths;
  }
  std::shared_ptr<enforce::ExecGateFolder> ExecGateAhead(const std::string& workspace) override {
    return GateFolderAhead(workspace);
  }
  std::unique_ptr<executor::TurnGate> ExecGate(const platform::CancelToken& ctx, gateway::Client& client,
                                               executor::Printer& out, const vocab::ScopedPerms& scope,
                                               const std::string& kind, std::chrono::nanoseconds ask_wait,
                                               std::shared_ptr<enforce::ExecGateFolder> ahead) override {
    return ExecGateForRun(ctx, client, out, scope, kind, ask_wait, std::move(ahead));
  }
  std::pair<executor::BoundaryPlan, std::string> BoundaryPlanFor(const vocab::ScopedPerms& scope,
                                                                 const std::string& kind,
                                                                 const executor::RunFiles& files) override {
    return BoundaryPlanForTurn(scope, kind, files);
  }
  executor::BoundaryPlan BoundaryPlanWithFiles(const executor::BoundaryPlan& plan, const std::string& task_id,
                                               const executor::RunFiles& files) override {
    return PlanWithRunFiles(plan, task_id, files);
  }
  enforce::DeletionCoverage DeletionBoundary(const executor::BoundaryPlan& plan, bool deny_args_cover,
                                             const std::vector<vocab::CapabilityNeed>& deletions) override {
    return enforce::HardBoundaryCoverageFor(plan.get(), deny_args_cover, deletions,
                                            [] { return enforce::OsBoundaryActive({}, vocab::ProcessGetenv); });
  }
  // After a run with refusals the turn asks the permission layer what
  // becomes of the task.
  executor::DenialOutcome HandleDenials(const platform::CancelToken& ctx, gateway::Client& client,
                                        executor::Scheduler* scheduler, const front::Config& cfg,
                                        executor::Printer& out, const executor::DenialRun& run) override {
    return enforce::HandlePermissionDenials(ctx, client, scheduler, cfg, out, run);
  }
};

}  // namespace

std::optional<toolchannel::ServiceRun> ServiceRunOfTask(const std::string& task_id) {
  TurnRun found;
  {
    std::lock_guard lock(Runs().mu);
    auto it = Runs().by_task.find(task_id);
    if (it == Runs().by_task.end()) return std::nullopt;
    found = it->second;
  }
  toolchannel::ServiceRun run;
  // The plan as the Runtime's own start completes it: the gate's shims and
  // guard copy stay reachable inside the boundary.
  run.plan = found.plan;
  if (found.plan) {
    if (found.gate && found.gate->Built()) {
      run.plan = std::make_shared<const enforce::SandboxPlan>(enforce::PlanWithGate(*found.plan, found.gate.get(), ""));
    }
    // A service outlives the run, and with it the run's temporary folder:
    // its start makes one of its own.
    if (!run.plan->RunTemp.empty()) {
      auto own = std::make_shared<enforce::SandboxPlan>(*run.plan);
      own->RunTemp.clear();
      run.plan = std::move(own);
    }
  }
  run.gate = found.gate->Context();
  run.env = found.gate->Env(runtimes::RuntimeProcEnv());
  run.records_dir = toolchannel::KeptServicesDir(vocab::MarrowBayConfigRoot());
  if (found.perms) {
    gateway::PermsResult now = found.perms->PermissionsFor(platform::CancelToken(), task_id);
    if (!now.error) run.granted = now.perms.effective;
  }
  return run;
}

void WireExecGuardShim(front::Handlers& h) {
  h.shim_dispatch_name = [](const std::string& exe, bool gate_set) { return enforce::ShimDispatchName(exe, gate_set); };
  h.shim_forwards_to_self = [](const std::string& exe, const std::string& shim) {
    return enforce::ShimForwardsToSelf(exe, shim);
  };
}

front::WordsHandler ExecGuardCommand() {
  return [](const front::Words& words, front::Io& io) -> base::Error {
    enforce::ShimResult r = enforce::RunExecGuard(words, io.err);
    if (r.error) return r.error;
    io.out.flush();
    io.err.flush();
    std::exit(r.code);
  };
}

front::WordsHandler AuthProbeCommand() {
  return [](const front::Words& words, front::Io& io) { return enforce::RunAuthProbe(words, io.out); };
}

front::ConfigHandler GrantCommand() {
  return [](const front::Context& ctx, front::Config& cfg, const front::Words&, front::Io& io) {
    return enforce::GrantPerms(ctx.token(), cfg, cfg.args, io);
  };
}

front::ConfigHandler PermsCommand() {
  return [](const front::Context& ctx, front::Config& cfg, const front::Words& words, front::Io& io) {
    return enforce::ShowPermsCmd(ctx.token(), cfg, words, io);
  };
}

void WireEnforce(front::Handlers& h) {
  // Every tier must have its description; a build where one is missing
  // would refuse a tier its own error message lists.
  if (auto err = enforce::CheckPermDescriptions()) {
    std::fprintf(stderr, "错误: %s\n", err.message().c_str());
    std::exit(1);
  }
  WireExecGuardShim(h);
  h.foreign_name_refusal = [](const std::string& exe, const std::string& argv0) {
    return enforce::ForeignNameRefusal(exe, argv0);
  };
}

enforce::ParityProbes ParityProbesOfProgram() {
  enforce::ParityProbes probes;
  probes.execGateInstallable = [] {
    enforce::SelfBin self = enforce::ExecGuardShimBin();
    return enforce::ProbeAnswer{!self.path.empty(), self.path.empty() ? self.refusal : self.path};
  };
  probes.landlockNet = [] {
    auto [ok, why] = enforce::LandlockNetAvailable();
    return enforce::ProbeAnswer{ok, why};
  };
  probes.toolChannelSupported = [](std::string_view kind) { return toolchannel::ToolChannelSupported(kind); };
  return probes;
}

std::unique_ptr<executor::RunEnforcement> NewRunEnforcement() { return std::make_unique<Enforcement>(); }
