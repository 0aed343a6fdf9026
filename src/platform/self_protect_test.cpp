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
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace platform {
namespace {

constexpr const char* kSecretName = "VT_SECRET_UNDER_TEST";
constexpr const char* kSecret = "hunter2-b6f1";

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The test program started again with the secret in its environment: it
// takes the secret out as the agent does at start and ends with 0 when the
// value came back and neither its environment nor /proc/self/environ
// shows it any longer.
[[maybe_unused]] const int kTakeSecretChild = [] {
  if (std::getenv("VT_TAKE_SECRET_CHILD") == nullptr) return 0;
  const std::optional<std::string> v = TakeEnvSecret(kSecretName);
  int rc = 0;
  if (!v || *v != kSecret) rc |= 1;
  if (std::getenv(kSecretName) != nullptr) rc |= 2;
  if (ReadAll("/proc/self/environ").find(kSecret) != std::string::npos) rc |= 4;
  ::_exit(rc);
}();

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

#if defined(__linux__)
TEST(SelfProtect, ATakenSecretLeavesTheEnvironmentOthersRead) {
  pid_t child = ::fork();
  if (child == 0) {
    // Twice: a child may get any of the entries of that name.
    std::string a = std::string(kSecretName) + "=" + kSecret, b = a;
    char flag[] = "VT_TAKE_SECRET_CHILD=1";
    char* env[] = {a.data(), flag, b.data(), nullptr};
    char filter[] = "--gtest_list_tests";
    char* argv[] = {filter, filter, nullptr};
    ::execve("/proc/self/exe", argv, env);
    ::_exit(99);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "1: value lost, 2: still set, 4: still in /proc/self/environ";
}

TEST(SelfProtect, MaskFlagValueHidesEveryFormOfTheFlag) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"vantrel", "run", "--token", "abc"}, {"vantrel", "run", "--token", "***"}},
      {{"vantrel", "-token=abc", "run"}, {"vantrel", "-token=***", "run"}},
      {{"vantrel", "run", "--token=", "x"}, {"vantrel", "run", "--token=", "x"}},
      {{"vantrel", "--tokens", "abc", "--token"}, {"vantrel", "--tokens", "abc", "--token"}},
      {{"vantrel", "--token", "a", "--token", "bb"}, {"vantrel", "--token", "*", "--token", "**"}},
      {{"vantrel", "token", "abc"}, {"vantrel", "token", "abc"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> store = c.args;
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    ASSERT_FALSE(MaskFlagValue(static_cast<int>(argv.size()), argv.data(), "token"));
    std::vector<std::string> got;
    for (char* a : argv) got.emplace_back(a);
    EXPECT_EQ(got, c.want) << c.args[1];
  }
}
#endif

}  // namespace
}  // namespace platform
