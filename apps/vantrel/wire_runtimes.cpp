#include "wire_runtimes.h"

#include "runtimes/install_specs.h"
#include "runtimes/registry.h"

void WireRuntimes() { runtimes::InitRuntimeRegistry(runtimes::RuntimeInstallSpecFor); }
