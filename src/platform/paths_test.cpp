/*
 * Checks the facts a process reports about itself against the system's own calls, and that reading
 * the registry fails as "unsupported" here. The replaced-program test runs in two processes: the
 * parent starts a copy of this test binary, which overwrites its own file and looks itself up
 * again.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/registry_env.h"

namespace platform {
namespace {

TEST(OwnFacts, ExecutableHomeHostFolders) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "vt_platform_test");
  EXPECT_TRUE(std::filesystem::path(*exe).is_absolute());
  EXPECT_EQ(CurrentPid(), ::getpid());
  EXPECT_EQ(CurrentDir().value_or(""), std::filesystem::current_path().string());
  EXPECT_FALSE(HostName().value_or("").empty());
  EXPECT_FALSE(TempDir().empty());

  // HOME wins when set; a blank HOME falls back to the account database.
  const char* old = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("HOME", "/some/home", 1);
  EXPECT_EQ(HomeDir().value_or(""), "/some/home");
  setenv("HOME", "  ", 1);
  auto fallback = HomeDir();
  // The account database may have no entry for this user, so an error is accepted too; only the
  // blank text itself must not come back.
  EXPECT_TRUE(!fallback.ok() || (*fallback != "  " && !fallback->empty()));
  if (old) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
}

#if defined(__linux__)
// An upgrade renames a new program over the one that runs: the running
// program still finds its program file, now the new one at the same path.
TEST(OwnFacts, ProgramFileReplacedUnderTheRunningProgram) {
  namespace fs = std::filesystem;
  // Set only in the copy started below, which runs this same test and takes this branch.
  if (std::getenv("VT_REPLACED_EXE_CHILD") != nullptr) {
    auto before = ExecutablePath();
    ASSERT_TRUE(before.ok());
    // The new file is made beside the old and renamed over it, as Linux refuses to write into a
    // program that is running.
    fs::copy_file(*before, *before + ".new");
    fs::rename(*before + ".new", *before);
    auto after = ExecutablePath();
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(*after, *before);
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("vt-replaced-exe-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path copy = dir / "vt_platform_test";
  fs::copy_file("/proc/self/exe", copy);
  pid_t child = ::fork();
  if (child == 0) {
    std::string program = copy.string();
    char filter[] = "--gtest_filter=OwnFacts.ProgramFileReplacedUnderTheRunningProgram";
    char flag[] = "VT_REPLACED_EXE_CHILD=1";
    char* argv[] = {program.data(), filter, nullptr};
    char* env[] = {flag, nullptr};
    ::execve(program.c_str(), argv, env);
    ::_exit(99);
  }
  // The copy exits with 0 only if its own checks passed; 99 means it never started. The folder is
  // removed before the asserts, so a failure leaves nothing behind.
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}
#endif

TEST(Registry, NotAvailableHere) {
  auto v = RegistryString(RegistryRoot::kCurrentUser, kUserEnvironmentKey, "PATH");
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().Is("unsupported"));
  EXPECT_NE(v.error().message().find("not available on this system"), std::string::npos);
}

}  // namespace
}  // namespace platform
