#include "platform/dir_watch.h"

namespace platform {

// Folder notifications are not used on this system yet: callers read the
// whole tree instead.
base::Result<std::unique_ptr<DirWatch>> DirWatch::Start(Options) {
  return base::Error::New("folder change notifications are not available on this system", "not_available");
}

int64_t SystemDirWatchLimit() { return 0; }

}  // namespace platform
