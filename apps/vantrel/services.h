// The services the executor loop and the turn call (executor::Hooks), each
// part filled by the wiring file of the library that provides it. main
// builds them once, before any command runs, and hands them to the `run`
// command; the parts fill distinct members, in any order.
#pragma once

#include <memory>

#include "executor/hooks.h"
#include "runtimes/agent_contract.h"
#include "runtimes/launch.h"

// The Runtime layer's services, built once before everything else from the
// libraries above it (wire_runtimes.cpp); the parts that start or probe a
// Runtime take them as an argument.
struct RuntimeServices {
  std::shared_ptr<const runtimes::LaunchServices> launch;
  runtimes::ContractHooks contract;  // the judges of the agent record's Runtime inventory
};
RuntimeServices BuildRuntimeServices();

// The turn and the scheduler of this program: the shipped ones
// (turn_and_scheduler.cpp), or a test program's own in their place.
void WireTurnAndScheduler(executor::Hooks& h);

void WireRunServices(executor::Hooks& h);          // wire_executor.cpp
void WireSelectionServices(executor::Hooks& h);    // wire_selection.cpp
void WireEnforceServices(executor::Hooks& h);      // wire_enforce.cpp
void WireChangesServices(executor::Hooks& h);      // wire_changes.cpp
void WireToolchannelServices(executor::Hooks& h);  // wire_toolchannel.cpp
void WireRegistrationServices(executor::Hooks& h); // wire_toolchannel_registration.cpp
void WireTurnChannelServices(executor::Hooks& h, const RuntimeServices& rt);  // wire_turn_channel.cpp
void WireWorkforceServices(executor::Hooks& h);    // wire_workforce.cpp
void WireWorkspacesServices(executor::Hooks& h);   // wire_workspaces.cpp
void WireEnvcmdServices(executor::Hooks& h);       // wire_envcmd.cpp
