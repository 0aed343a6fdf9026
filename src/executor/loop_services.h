// The services of later layers that the executor loop calls, each a small
// interface owned here and implemented by the layer that provides it. The
// program builds them once, in main, and hands the loop one LoopServices
// that names them all; the loop passes it down to the drain and the turn.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "executor/env_precheck.h"
#include "executor/memory.h"
#include "executor/pre_run_look.h"
#include "executor/printer.h"
#include "executor/scheduler.h"
#include "executor/slots.h"
#include "executor/turn.h"
#include "front/config.h"
#include "gateway/client.h"
#include "platform/cancel.h"
#include "runtimes/agent_contract.h"

namespace executor {

// Workspaces: the project folder and the executor's LAN announcement.
class WorkspaceSetup {
 public:
  virtual ~WorkspaceSetup() = default;
  // Checks the project folder before the loop starts; may move cfg.path to
  // where the folder now is.
  virtual base::Error EnsureWorkspacePath(front::Config& cfg, bool quiet, Printer& out) = 0;
  // Announces the executor on the LAN; returns the stop of the announcement.
  virtual std::function<void()> StartAnnouncing(const platform::CancelToken& ctx, const front::Config& cfg) = 0;
};

// A background service kept after its task that still runs.
struct KeptService {
  std::string task_id, name, log, kill_hint;
  long long pid = 0;
};

// The tool channel across tasks: its lasting registrations, the services
// it keeps running after their task, and what finished child tasks tell
// their parent.
class ToolServerUpkeep {
 public:
  virtual ~ToolServerUpkeep() = default;
  // Registers the tool server with the kinds that only read a lasting
  // configuration (once, at the loop's start).
  virtual void EnsurePersistentRegistrations(Printer& out) = 0;
  // The kept services of tasks of this workspace folder that still run.
  virtual std::vector<KeptService> KeptServices(const std::string& workspace) = 0;
  // The brief of `parent`'s child tasks that finished and are not in
  // `seen` (which it adds them to); empty when there is nothing to tell.
  virtual std::string ChildrenBrief(const platform::CancelToken& ctx, gateway::Client& c, const std::string& parent,
                                    std::set<std::string>& seen) = 0;
};

struct LoopServices {
  TurnRunner& turn;
  SchedulerMaker& scheduler;
  SlotProvider& slots;
  WorkspaceSetup& workspace;
  ToolServerUpkeep& tool_server;
  EnvironmentPrep& environment;
  WorkspaceMemory& memory;
  WorkspaceLook& look;
  // The judges of the agent record's Runtime inventory: readiness and
  // whether a kind carries the tool channel.
  const runtimes::ContractHooks& contract;
};

}  // namespace executor
