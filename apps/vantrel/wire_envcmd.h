// The development-environment commands (`env`, `toolchain`, the employee
// environment words), the toolchain download clients, and the executor's
// automatic preparation of hired employees' environments.
#pragma once

#include "front/dispatch.h"

void WireEnvcmd(front::Handlers& h, const front::TakenEnv& taken);
