#include "base/scope_exit.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

// The guard runs on a plain end, on an early return and on a throw, in the
// reverse order of the guards; a released one does not run.
TEST(ScopeExitTest, RunsOnEveryWayOutUnlessReleased) {
  std::string trail;
  auto body = [&trail](int how) {
    ScopeExit first([&trail] { trail += "1"; });
    ScopeExit second([&trail] { trail += "2"; });
    ScopeExit released([&trail] { trail += "x"; });
    released.Release();
    if (how == 1) return;
    if (how == 2) throw std::runtime_error("out");
    trail += "b";
  };
  body(0);
  EXPECT_EQ(trail, "b21");
  trail.clear();
  body(1);
  EXPECT_EQ(trail, "21");
  trail.clear();
  EXPECT_THROW(body(2), std::runtime_error);
  EXPECT_EQ(trail, "21");
}

// A member guard runs only once armed, and members end in the reverse order
// of their declaration.
TEST(ScopeExitTest, MemberGuardRunsOnlyOnceArmed) {
  std::string trail;
  {
    struct Held {
      ScopeExit<> first, second, never;
    } held;
    held.first.Arm([&trail] { trail += "1"; });
    held.second.Arm([&trail] { trail += "2"; });
  }
  EXPECT_EQ(trail, "21");
}

// An owner that ends its guards itself decides their order: each runs once,
// where RunNow is called, and an unarmed one not at all.
TEST(ScopeExitTest, RunNowRunsOnceInTheOwnersOrder) {
  std::string trail;
  {
    struct Held {
      ScopeExit<> first, second, never;
    } held;
    held.first.Arm([&trail] { trail += "1"; });
    held.second.Arm([&trail] { trail += "2"; });
    held.first.RunNow();
    held.never.RunNow();
    held.second.RunNow();
    held.first.RunNow();
    trail += "|";
  }
  EXPECT_EQ(trail, "12|");
}

}  // namespace
}  // namespace base
