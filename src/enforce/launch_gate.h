// The exec gate as the Runtime launcher carries it: RunSpec::ExecGate holds
// the gate, and the launcher's services ask this layer whether it is active
// and for the child's environment.
#pragma once

#include <memory>

#include "enforce/exec_gate.h"

namespace enforce {

// Fills the launcher's execGateActive and execGateEnv services (the other
// services are kept). The program does this at start-up.
void InstallLaunchGateServices();

}  // namespace enforce
