// Whether the OS boundary confines the Runtimes of this machine, as the
// selection and permission rules ask it. The permission layer's switch and
// availability probe answer it; the program registers that answer at
// start-up. Until something is registered the boundary counts as not active.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vocab/config_roots.h"

namespace selection {

struct OsBoundaryState {
  bool active = false;
  std::string why;  // the boundary's description, or why it is not active
};

// `childEnv`: the environment prepared for a child (NAME=VALUE entries), or
// null for none; `getenv`: the process environment, may be empty.
using OsBoundaryProbeFn =
    std::function<OsBoundaryState(const std::vector<std::string>* childEnv, const vocab::GetenvFn& getenv)>;

void SetOsBoundaryProbe(OsBoundaryProbeFn fn);  // empty: back to the default
// The registered probe's answer; without one, not active with a sentence
// saying that no probe is connected.
OsBoundaryState OsBoundaryActive(const std::vector<std::string>* childEnv, const vocab::GetenvFn& getenv);
// With no child environment and the process environment.
OsBoundaryState HostOsBoundary();

}  // namespace selection
