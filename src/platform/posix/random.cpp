/*
 * Fills a string with n random bytes from getrandom, asking again after short reads and
 * interruptions; a request for zero bytes makes no call.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace platform {

base::Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return base::Error::FromErrno(r < 0 ? errno : EIO, "getrandom");
    got += static_cast<std::size_t>(r);
  }
  return out;
}

}  // namespace platform
