// The permission-enforcement library's part of the program's start-up.
#pragma once

#include "enforce/parity.h"
#include "front/dispatch.h"

// Fills the shim test of the start-up and the refusal of a foreign program
// name, and registers the exec gate with the Runtime launcher and the OS
// boundary check with the Runtime layer.
void WireEnforce(front::Handlers& h);

// Only the shim hooks of the start-up's shim test (with the exec guard's
// row, ExecGuardRow, that is all a shim needs). Every command a Runtime
// runs starts the program as a shim, which then needs nothing else of the
// program.
void WireExecGuardShim(front::Handlers& h);

// What this program's parity table asks of the exec gate, the Landlock
// network probe and the tool channel.
enforce::ParityProbes ParityProbesOfProgram();
