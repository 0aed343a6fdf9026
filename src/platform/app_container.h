// Whether this machine can create Windows AppContainer profiles: the probe
// creates a temporary profile and deletes it again, every time it is asked
// (a profile can be refused by policy even where the functions exist).
// Elsewhere AppContainers do not exist.
#pragma once

#include <string>

namespace platform {

struct AppContainerSupport {
  bool available = false;
  std::string text;  // what was proven, or why it is not available
};

AppContainerSupport ProbeAppContainer();

}  // namespace platform
