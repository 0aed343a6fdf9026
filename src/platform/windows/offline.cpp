/*
 * Leaving the network is unsupported here, so the call always fails.
 */
#include "platform/offline.h"

namespace platform {

base::Error LeaveNetwork() {
  return base::Error::New("leave the network: not available on this system", "unsupported");
}

}  // namespace platform
