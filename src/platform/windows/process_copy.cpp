#include "platform/process_copy.h"

namespace platform {

base::Result<CopyRun> RunInProcessCopy(const std::function<bool(std::string& report)>&) {
  return base::Error::New("copy of this process: not available on this system", "unsupported");
}

}  // namespace platform
