#include "platform/self_protect.h"

namespace platform {

// A process of the same user may open this one with full access; there is
// no per-process switch that keeps it out.
base::Error MakeUndumpable() {
  return base::Error::New("make the process non-dumpable: not available on this system", "unsupported");
}

}  // namespace platform
