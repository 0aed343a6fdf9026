#include "platform/thread_stack.h"

#include <gtest/gtest.h>

#include <thread>

#if defined(__GLIBC__)
#include <pthread.h>
#endif

namespace platform {
namespace {

#if defined(__GLIBC__)
std::size_t DefaultStackSize() {
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) != 0) return 0;
  std::size_t size = 0;
  (void)::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_destroy(&attr);
  return size;
}

[[maybe_unused]] std::size_t StackOfANewThread() {
  std::size_t size = 0;
  std::thread([&size] {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
    (void)::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
  }).join();
  return size;
}

void PutBackDefaultStackSize(std::size_t size) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, size), 0);
  EXPECT_EQ(::pthread_setattr_default_np(&attr), 0);
  ::pthread_attr_destroy(&attr);
}

// Threads started after the call get the stack asked for. (A sanitizer
// starts threads with stacks of its own choosing: there only the default
// that the call sets is seen.)
TEST(ThreadStack, NewThreadsGetTheSizeAsked) {
  const std::size_t before = DefaultStackSize();
  ASSERT_NE(before, std::size_t{1} << 20);
  SetThreadStackSize(std::size_t{1} << 20);
  EXPECT_EQ(DefaultStackSize(), std::size_t{1} << 20);
#if !defined(__SANITIZE_ADDRESS__)
  const std::size_t got = StackOfANewThread();
  EXPECT_GE(got, std::size_t{1} << 20);
  EXPECT_LT(got, std::size_t{2} << 20);
#endif
  PutBackDefaultStackSize(before);
}
#endif

}  // namespace
}  // namespace platform
