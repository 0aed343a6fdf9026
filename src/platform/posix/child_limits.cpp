#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/process.h"

namespace platform {

base::Result<bool> WaitReadable(PipeEnd& in, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{static_cast<int>(in.native()), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return base::Error::FromErrno(errno, "poll");
  }
}

std::size_t ArgumentSpaceLimit() {
  const long max = ::sysconf(_SC_ARG_MAX);
  return max > 0 ? static_cast<std::size_t>(max) : 131072;
}

}  // namespace platform
