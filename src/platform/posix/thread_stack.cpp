/*
 * Sets the default stack size for threads created later without their own size, under glibc only;
 * a size it rejects changes nothing.
 */
#include "platform/thread_stack.h"

#include <pthread.h>

namespace platform {

void SetThreadStackSize(std::size_t bytes) {
#if defined(__GLIBC__)
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  if (::pthread_attr_setstacksize(&attr, bytes) == 0) (void)::pthread_setattr_default_np(&attr);
  ::pthread_attr_destroy(&attr);
#else
  (void)bytes;
#endif
}

}  // namespace platform
