#include "platform/parent_watch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

// A process whose parent ends while it waits sees it gone; one whose
// parent is still there does not.
TEST(ParentWatch, SeesTheParentEnd) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    int ready[2];
    if (::pipe(ready) != 0) ::_exit(2);
    if (::fork() == 0) {
      // The grandchild: notes its parent, tells it so, then waits for it
      // to end.
      ParentWatch watch;
      const char before = watch.Gone() ? 'g' : 'h';
      (void)!::write(ready[1], "x", 1);
      char after = 'h';
      for (int i = 0; i < 500 && after == 'h'; ++i) {
        if (watch.Gone()) after = 'g';
        ::usleep(10000);
      }
      const char both[2] = {before, after};
      (void)!::write(report[1], both, 2);
      ::_exit(0);
    }
    char c;
    (void)!::read(ready[0], &c, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  ::waitpid(middle, &status, 0);
  char got[2] = {0, 0};
  ASSERT_EQ(::read(report[0], got, 2), 2);
  ::close(report[0]);
  EXPECT_EQ(got[0], 'h') << "the parent was there when the watch began";
  EXPECT_EQ(got[1], 'g') << "its end was not seen";
  EXPECT_FALSE(ParentWatch().Gone());
}

}  // namespace
}  // namespace platform
