/*
 * Waits for pipe input with a time limit and reports the space for program arguments. Both waits
 * fix a deadline on the steady clock first and work out the rest before each poll, so signals
 * can't stretch the total time.
 */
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
    // A negative timeout would make poll wait forever, so a passed deadline becomes 0, a last look
    // without waiting. With 100 ms asked and a signal after 40, the next poll gets about 60.
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    // A closed writing end or an error also counts as readable; the read that follows then tells
    // which.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return base::Error::FromErrno(errno, "poll");
  }
}

base::Result<std::vector<bool>> WaitReadableAny(const std::vector<PipeEnd*>& ins, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<pollfd> fds;
  for (PipeEnd* in : ins) fds.push_back(pollfd{static_cast<int>(in->native()), POLLIN, 0});
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (r >= 0) {
      std::vector<bool> ready;
      // Answers keep the order of `ins`; after a timeout all are false.
      for (const pollfd& p : fds) ready.push_back(r > 0 && p.revents != 0);
      return ready;
    }
    if (errno != EINTR) return base::Error::FromErrno(errno, "poll");
  }
}

std::size_t ArgumentSpaceLimit() {
  const long max = ::sysconf(_SC_ARG_MAX);
  // sysconf answers -1 when the limit is indeterminate; 128 KiB is assumed then.
  return max > 0 ? static_cast<std::size_t>(max) : 131072;
}

}  // namespace platform
