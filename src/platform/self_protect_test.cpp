#include "platform/self_protect.h"

#include <fcntl.h>
#include <grp.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace platform {
namespace {

// Both children run as one ordinary user: root may read any process.
void BecomeOrdinaryUser() {
  if (::getuid() != 0) return;
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(4);
}

// Whether a process of the same user can open another's environment
// through /proc, with and without the protection.
int OpenEnvironOfSibling(bool protect) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t a = ::fork();
  if (a == 0) {
    BecomeOrdinaryUser();
#if defined(__linux__)
    // Changing user made the process non-dumpable; start from an ordinary one.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
#endif
    if (protect && !MakeUndumpable().ok()) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  (void)!::read(ready[0], &c, 1);
  std::string path = "/proc/" + std::to_string(a) + "/environ";
  pid_t b = ::fork();
  if (b == 0) {
    BecomeOrdinaryUser();
    int fd = ::open(path.c_str(), O_RDONLY);
    ::_exit(fd >= 0 ? 0 : (errno == EACCES ? 1 : 2));
  }
  int st = 0;
  ::waitpid(b, &st, 0);
  ::kill(a, SIGKILL);
  ::waitpid(a, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(SelfProtect, SameUserCannotReadTheEnvironment) {
#if defined(__linux__)
  EXPECT_EQ(OpenEnvironOfSibling(false), 0);
  EXPECT_EQ(OpenEnvironOfSibling(true), 1);
#else
  base::Error e = MakeUndumpable();
  EXPECT_TRUE(e.Is("unsupported"));
  EXPECT_NE(e.message().find("not available on this system"), std::string::npos);
#endif
}

}  // namespace
}  // namespace platform
