// The resident executor's part of the program's handlers: `daemon`, the
// `service` words, and the service state the doctor reads.
#pragma once

#include "front/dispatch.h"
#include "workcmds/fleet_cmd.h"

void WireResident(front::Handlers& h);

// What the per-user service manager says of the resident executor.
workcmds::ServiceState ResidentServiceState();
