// The permission-enforcement library's part of the program's start-up.
#pragma once

#include "enforce/parity.h"
#include "front/dispatch.h"

// Fills the shim test of the start-up and the refusal of a foreign program
// name, the exec-guard word, grant and perms, and registers the exec gate
// with the Runtime launcher and the OS boundary check with the Runtime layer.
void WireEnforce(front::Handlers& h);

// Only what the shim test of the start-up needs: the shim hooks and the
// exec-guard word. Every command a Runtime runs starts the program as a
// shim, which then needs nothing else of the program.
void WireExecGuardShim(front::Handlers& h);

// What this program's parity table asks of the exec gate, the Landlock
// network probe and the tool channel.
enforce::ParityProbes ParityProbesOfProgram();
