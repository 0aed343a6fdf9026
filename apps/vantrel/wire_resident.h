// The resident executor's part of the program's start-up: the Windows
// service mode (the `daemon` and `service` words are in command_handlers.h),
// and the service state the doctor reads.
#pragma once

#include "front/dispatch.h"
#include "workcmds/fleet_cmd.h"

void WireResident(front::Handlers& h);

// What the per-user service manager says of the resident executor.
workcmds::ServiceState ResidentServiceState();
