// What the command front asks of later layers that are not command handlers.
#pragma once

#include "front/config.h"

// Loading a configuration: the workspace registry's adoption and binding
// check, and the kinds of the Runtime registry for the --runtime-kind usage.
front::ConfigRules ProgramConfigRules();
