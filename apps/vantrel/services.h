// The services the executor loop and the turn call, each made by the wiring
// file of the library that provides it. main builds them once, before any
// command runs, makes the turn with the turn's own, and hands the loop's to
// the `run` command.
#pragma once

#include <memory>

#include "executor/loop_services.h"
#include "selection/auto_install.h"
#include "selection/scheduler_services.h"
#include "turn/turn_services.h"
#include "runtimes/agent_contract.h"
#include "runtimes/launch.h"
#include "toolchannel/verdicts.h"

// The Runtime layer's services, built once before everything else from the
// libraries above it (wire_runtimes.cpp); the parts that start or probe a
// Runtime take them as an argument.
struct RuntimeServices {
  std::shared_ptr<const runtimes::LaunchServices> launch;
  runtimes::ContractHooks contract;  // the judges of the agent record's Runtime inventory
};
RuntimeServices BuildRuntimeServices();

// The turn and the scheduler of this program: the shipped ones
// (turn_and_scheduler.cpp), or a test program's own in their place. The
// shipped scheduler is handed the services main built for it.
std::unique_ptr<executor::TurnRunner> MakeTurn(const executor::TurnServices& services);
std::unique_ptr<executor::SchedulerMaker> MakeSchedulerMaker(const selection::SchedulerServices& scheduler,
                                                             const selection::AutoInstallServices& install);

std::unique_ptr<executor::RuntimeVerdicts> NewRuntimeVerdicts();      // wire_selection.cpp
std::shared_ptr<executor::SlotProvider> NewExecutorSlots();            // wire_selection.cpp
std::unique_ptr<executor::RunEnforcement> NewRunEnforcement();        // wire_enforce.cpp
std::unique_ptr<executor::WorkspaceLook> NewWorkspaceLook();          // wire_changes.cpp
std::unique_ptr<executor::RunChangeTracking> NewRunChangeTracking();  // wire_changes.cpp
std::unique_ptr<executor::ToolServerUpkeep> NewToolServerUpkeep();    // wire_toolchannel.cpp
std::unique_ptr<executor::RunToolChannel> NewRunToolChannel(
    const RuntimeServices& rt, std::shared_ptr<toolchannel::ToolChannelCache> verdicts);  // wire_turn_channel.cpp
std::unique_ptr<executor::WorkspaceMemory> NewWorkspaceMemory();      // wire_workforce.cpp
std::unique_ptr<executor::TurnWorkforce> NewTurnWorkforce();          // wire_workforce.cpp
std::unique_ptr<executor::WorkspaceSetup> NewWorkspaceSetup();        // wire_workspaces.cpp
std::unique_ptr<executor::EnvironmentPrep> NewEnvironmentPrep();      // wire_envcmd.cpp
