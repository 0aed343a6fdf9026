// The Runtime selection library's part of the program's start-up.
#pragma once

#include <memory>

#include "enforce/parity.h"
#include "selection/auto_install.h"
#include "selection/scheduler_services.h"

// What the scheduler asks of the permission parity (`parity`), the OS
// boundary and the tool channel.
selection::SchedulerServices ProgramSchedulerServices(std::shared_ptr<const enforce::HostParity> parity);
// What installing a missing Runtime asks of the provisioning layer.
selection::AutoInstallServices ProgramAutoInstallServices();

