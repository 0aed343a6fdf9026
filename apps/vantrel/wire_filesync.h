// The file-sync commands' part of the program's handlers.
#pragma once

#include "front/dispatch.h"

// push and pull.
void WireFileSync(front::Handlers& h);
