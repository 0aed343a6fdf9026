/*
 * Gives the wall-clock time in nanoseconds since the epoch, using the coarse clock where the
 * system defines one: cheaper to read, but it advances only with the kernel tick.
 */
#include "platform/file_clock.h"

#include <time.h>

namespace platform {

std::int64_t FileClockNanos() {
  struct timespec t {};
#ifdef CLOCK_REALTIME_COARSE
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
#else
  ::clock_gettime(CLOCK_REALTIME, &t);
#endif
  // Widened to 64 bits before multiplying; 2 s and 5 ns give 2000000005.
  return std::int64_t{t.tv_sec} * 1000000000LL + t.tv_nsec;
}

}  // namespace platform
