#include "platform/direct_start.h"

namespace platform {

// A Job Object around the child costs little on Windows, so the start is
// StartProcess's, with the same limits on what a direct start takes.
base::Result<std::unique_ptr<Process>> StartDirect(const ProcessSpec& spec) {
  if (!spec.child_steps.empty() || spec.detached || !spec.owned_folder.empty()) {
    return base::Error::New("exec: a direct start takes no child steps, detached start or owned folder", "invalid");
  }
  return StartProcess(spec);
}

}  // namespace platform
