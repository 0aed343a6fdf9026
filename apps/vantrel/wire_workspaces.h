// The pairing and workspace commands' part of the program's handlers.
#pragma once

#include "front/dispatch.h"

// init, and the workspace registry commands built so far; `rules` load the
// configuration that pairing has just written.
void WireWorkspaces(front::Handlers& h, const front::ConfigRules& rules);
