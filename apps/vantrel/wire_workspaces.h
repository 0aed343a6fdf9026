// The pairing and workspace commands' part of the program's handlers.
#pragma once

#include "front/dispatch.h"

// init, and the workspace registry commands built so far.
void WireWorkspaces(front::Handlers& h);
