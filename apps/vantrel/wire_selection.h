// The Runtime selection library's part of the program's start-up.
#pragma once

#include <memory>

#include "enforce/parity.h"
#include "selection/auto_install.h"
#include "selection/scheduler_services.h"
#include "toolchannel/verdicts.h"

struct RuntimeServices;
// What the scheduler asks of the permission parity (`parity`), the OS
// boundary, the tool channel (its verdicts in `verdicts`) and the Runtime
// layer (its probes' wrap).
selection::SchedulerServices ProgramSchedulerServices(std::shared_ptr<const enforce::HostParity> parity,
                                                      const RuntimeServices& rt,
                                                      std::shared_ptr<toolchannel::ToolChannelCache> verdicts);
// What installing a missing Runtime asks of the provisioning layer.
selection::AutoInstallServices ProgramAutoInstallServices();

