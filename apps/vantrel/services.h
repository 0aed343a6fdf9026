// The services the executor loop and the turn call (executor::Hooks), each
// part filled by the wiring file of the library that provides it. main
// builds them once, before any command runs, and hands them to the `run`
// command; the parts fill distinct members, in any order.
#pragma once

#include "executor/hooks.h"
#include "selection/auto_install.h"
#include "selection/scheduler_services.h"

// The turn and the scheduler of this program: the shipped ones
// (turn_and_scheduler.cpp), or a test program's own in their place. The
// shipped scheduler is handed the services main built for it.
void WireTurnAndScheduler(executor::Hooks& h, const selection::SchedulerServices& scheduler,
                          const selection::AutoInstallServices& install);

void WireRunServices(executor::Hooks& h);          // wire_executor.cpp
void WireSelectionServices(executor::Hooks& h);    // wire_selection.cpp
void WireEnforceServices(executor::Hooks& h);      // wire_enforce.cpp
void WireChangesServices(executor::Hooks& h);      // wire_changes.cpp
void WireToolchannelServices(executor::Hooks& h);  // wire_toolchannel.cpp
void WireRegistrationServices(executor::Hooks& h); // wire_toolchannel_registration.cpp
void WireTurnChannelServices(executor::Hooks& h);  // wire_turn_channel.cpp
void WireWorkforceServices(executor::Hooks& h);    // wire_workforce.cpp
void WireWorkspacesServices(executor::Hooks& h);   // wire_workspaces.cpp
void WireEnvcmdServices(executor::Hooks& h);       // wire_envcmd.cpp
