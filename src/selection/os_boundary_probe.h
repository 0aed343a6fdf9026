// Whether the OS boundary confines the Runtimes of this machine, as the
// selection rules ask it. The permission layer's switch and availability
// probe answer it; the program hands that answer in (SchedulerServices).
#pragma once

#include <functional>
#include <string>

namespace selection {

struct OsBoundaryState {
  bool active = false;
  std::string why;  // the boundary's description, or why it is not active
};

// Asked only where a rule needs the answer.
using OsBoundaryFn = std::function<OsBoundaryState()>;

// The answer where none was handed in: not active, with a sentence saying
// that no probe is connected.
OsBoundaryState NoOsBoundaryProbe();

}  // namespace selection
