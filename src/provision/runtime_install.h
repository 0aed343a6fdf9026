// Installing a coding-agent Runtime's npm package globally behind the
// install gate, with node installed first when npm is missing.
#pragma once

#include "provision/plan.h"
#include "provision/records.h"

namespace provision {

BootstrapResult BootstrapRuntime(const InstallGate& gate, const EnvEntry& entry);

}  // namespace provision
