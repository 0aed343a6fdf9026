/*
 * Both steps fail at once with an "unsupported" error, so a caller gets no step object to run on
 * this platform.
 */
#include "platform/boundary_parts.h"

namespace platform {

base::Result<std::shared_ptr<const ChildStep>> NoNewPrivilegesStep() {
  return base::Error::New("no-new-privileges: not available on this system", "unsupported");
}

base::Result<std::shared_ptr<const ChildStep>> BareDomainStep() {
  return base::Error::New("a Landlock domain: not available on this system", "unsupported");
}

}  // namespace platform
