#include "platform/process_copy.h"

namespace platform {

// Windows makes no copy of a running process: a new process starts a
// program from its beginning.
base::Result<std::unique_ptr<ProcessCopy>> StartCopy(CopyWork, const CopyOptions&) {
  return base::Error::New("a copy of this process: not available on this system", "unsupported");
}

}  // namespace platform
