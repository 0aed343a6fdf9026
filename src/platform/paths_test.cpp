#include "platform/paths.h"

#include <gtest/gtest.h>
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
  std::string saved = old ? old : "";
  setenv("HOME", "/some/home", 1);
  EXPECT_EQ(HomeDir().value_or(""), "/some/home");
  setenv("HOME", "  ", 1);
  auto fallback = HomeDir();
  EXPECT_TRUE(!fallback.ok() || (*fallback != "  " && !fallback->empty()));
  if (old) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
}

TEST(Registry, NotAvailableHere) {
  auto v = RegistryString(RegistryRoot::kCurrentUser, kUserEnvironmentKey, "PATH");
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().Is("unsupported"));
  EXPECT_NE(v.error().message().find("not available on this system"), std::string::npos);
}

}  // namespace
}  // namespace platform
