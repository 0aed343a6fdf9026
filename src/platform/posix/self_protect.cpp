#include "platform/self_protect.h"

#include <cerrno>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace platform {

base::Error MakeUndumpable() {
#if defined(__linux__)
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return base::Error::FromErrno(errno, "prctl(PR_SET_DUMPABLE)");
  return {};
#else
  return base::Error::New("make the process non-dumpable: not available on this system", "unsupported");
#endif
}

}  // namespace platform
