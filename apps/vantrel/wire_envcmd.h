// The development-environment commands (`env`, `toolchain`, the employee
// environment words), the toolchain download clients, and the executor's
// automatic preparation of hired employees' environments.
#pragma once

#include "provision/bootstrap.h"

// What this program's installs reach beyond the machine: its download
// clients (made on first use); install output to standard output.
provision::InstallEnv ProgramInstallEnv();
