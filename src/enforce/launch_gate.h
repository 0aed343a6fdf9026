// The exec gate as the Runtime launcher carries it: RunSpec::ExecGate holds
// a shared_ptr<const ExecGate> erased to void (AsLaunchGate), and the
// launcher's services ask this layer whether it is active and for the
// child's environment.
#pragma once

#include <memory>

#include "enforce/exec_gate.h"

namespace enforce {

// The gate in the form RunSpec::ExecGate takes.
std::shared_ptr<const void> AsLaunchGate(std::shared_ptr<const ExecGate> gate);

// Fills the launcher's execGateActive and execGateEnv services (the other
// services are kept). The program does this at start-up.
void InstallLaunchGateServices();

}  // namespace enforce
