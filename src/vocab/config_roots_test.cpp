#include "vocab/config_roots.h"

#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vocab {
namespace {

using platform::Os;
using Paths = std::vector<std::string>;

GetenvFn Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ConfigRoots, WindowsHomeFolders) {
  struct Case {
    const char* home;
    const char* root;
  };
  const Case cases[] = {
      {"C:\\Users\\ana", "C:\\Users\\ana\\.marrowbay"},
      {"C:/Users/ana/", "C:\\Users\\ana\\.marrowbay"},
      {"C:\\", "C:\\.marrowbay"},
      {"\\\\srv\\home\\ana", "\\\\srv\\home\\ana\\.marrowbay"},  // UNC stays absolute
      {"//srv/home/ana/", "\\\\srv\\home\\ana\\.marrowbay"},
      {"C:\\Users\\ana\\..\\bob", "C:\\Users\\ana\\..\\bob\\.marrowbay"},  // no cleaning
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MarrowBayConfigRootFor(Os::kWindows, c.home, Env({})), c.root) << c.home;
  }
}

TEST(ConfigRoots, PosixHomeFolders) {
  struct Case {
    const char* home;
    const char* root;
  };
  const Case cases[] = {
      {"/home/ana", "/home/ana/.marrowbay"},
      {"/home/ana/", "/home/ana/.marrowbay"},
      {"/home//ana/./x/..", "/home/ana/.marrowbay"},
      {"/", "/.marrowbay"},
      {"rel/../..", "../.marrowbay"},
      {" /home/ana", " /home/ana/.marrowbay"},  // only the emptiness test trims
      {"\t", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MarrowBayConfigRootFor(Os::kLinux, c.home, Env({})), c.root) << c.home;
    EXPECT_EQ(MarrowBayConfigRootFor(Os::kDarwin, c.home, Env({})), c.root) << c.home;
  }
}

TEST(ConfigRoots, EnvironmentMovesTheRoot) {
  auto env = Env({{"MARROWBAY_CONFIG_DIR", "  D:\\state  "}});
  EXPECT_EQ(MarrowBayConfigRootFor(Os::kWindows, "C:\\Users\\ana", env), "D:\\state");
  EXPECT_EQ(MarrowBayIdentityDenyRootsFor(Os::kWindows, env),
            (Paths{"D:\\state-protected", "D:\\state\\config.json", "D:\\state\\provider_profiles.json",
                   "D:\\state\\workspaces"}));

  // Not cleaned, not made absolute, works without a home; only trailing
  // separators go, so that the siblings lie beside the root, not inside it.
  auto rel = Env({{"MARROWBAY_CONFIG_DIR", "\u3000./state//\n"}});
  EXPECT_EQ(MarrowBayConfigRootFor(Os::kLinux, "", rel), "./state");
  EXPECT_EQ(MarrowBayIdentityDenyRootsFor(Os::kLinux, rel),
            (Paths{"./state-protected", "state/config.json", "state/provider_profiles.json", "state/workspaces"}));
  EXPECT_EQ(MarrowBayConfigRootFor(Os::kWindows, "", Env({{"MARROWBAY_CONFIG_DIR", "D:\\state\\"}})), "D:\\state");
  EXPECT_EQ(MarrowBayConfigRootFor(Os::kWindows, "", Env({{"MARROWBAY_CONFIG_DIR", "D:\\"}})), "D:\\");
  EXPECT_EQ(MarrowBayConfigRootFor(Os::kLinux, "", Env({{"MARROWBAY_CONFIG_DIR", "/"}})), "/");

  // Blank values are ignored: the home decides and nothing is denied.
  auto blank = Env({{"MARROWBAY_CONFIG_DIR", " \t\xC2\xA0 "}});
  EXPECT_EQ(MarrowBayConfigRootFor(Os::kWindows, "C:\\Users\\ana", blank), "C:\\Users\\ana\\.marrowbay");
  EXPECT_TRUE(MarrowBayIdentityDenyRootsFor(Os::kWindows, blank).empty());

  // Without a reader the variable is not consulted.
  EXPECT_EQ(MarrowBayConfigRootFor(Os::kLinux, "/home/ana", nullptr), "/home/ana/.marrowbay");
  EXPECT_TRUE(MarrowBayIdentityDenyRootsFor(Os::kLinux, nullptr).empty());
}

TEST(ConfigRoots, SiblingsAndIdentityPaths) {
  EXPECT_EQ(MarrowBayProtectedRootFor("/home/ana", Env({})), "/home/ana/.marrowbay-protected");
  EXPECT_EQ(MarrowBayGateRootFor("/home/ana", Env({})), "/home/ana/.marrowbay-gate");
  EXPECT_EQ(MarrowBayGateRootFor("/x", Env({{"MARROWBAY_CONFIG_DIR", "/srv/vt/"}})), "/srv/vt-gate");
  EXPECT_EQ(MarrowBayProtectedRootFor("/x", Env({{"MARROWBAY_CONFIG_DIR", "/srv/vt//"}})), "/srv/vt-protected");
  // No home and no variable: every root is empty.
  EXPECT_EQ(MarrowBayConfigRootFor(Os::kWindows, "", Env({})), "");
  EXPECT_EQ(MarrowBayProtectedRootFor("", Env({})), "");
  EXPECT_EQ(MarrowBayGateRootFor(" ", nullptr), "");
  EXPECT_TRUE(MarrowBayIdentityRootsFor(Os::kLinux, "").empty());
  EXPECT_TRUE(MarrowBayIdentityRootsFor(Os::kWindows, "  ").empty());
  EXPECT_EQ(MarrowBayIdentityRootsFor(Os::kWindows, "C:\\Users\\ana\\.marrowbay"),
            (Paths{"C:\\Users\\ana\\.marrowbay-protected", "C:\\Users\\ana\\.marrowbay\\config.json",
                   "C:\\Users\\ana\\.marrowbay\\provider_profiles.json", "C:\\Users\\ana\\.marrowbay\\workspaces"}));
  EXPECT_EQ(MarrowBayIdentityRootsFor(Os::kLinux, "/home/ana/.marrowbay"),
            (Paths{"/home/ana/.marrowbay-protected", "/home/ana/.marrowbay/config.json",
                   "/home/ana/.marrowbay/provider_profiles.json", "/home/ana/.marrowbay/workspaces"}));
}

TEST(ConfigRoots, JoinForEachSystem) {
  EXPECT_EQ(JoinForOS(Os::kWindows, {"a/", "", "\\\\", "/b\\c/", "d"}), "a\\b\\c\\d");
  EXPECT_EQ(JoinForOS(Os::kWindows, {"", "x"}), "x");
  EXPECT_EQ(JoinForOS(Os::kWindows, {".", "..", "y"}), ".\\..\\y");
  EXPECT_EQ(JoinForOS(Os::kWindows, {"", "/"}), "");
  EXPECT_EQ(JoinForOS(Os::kLinux, {"", ""}), "");
  EXPECT_EQ(JoinForOS(Os::kLinux, {"", "a", "", "b/"}), "a/b");
  EXPECT_EQ(JoinForOS(Os::kLinux, {"/a/b", "../../.."}), "/");
  EXPECT_EQ(JoinForOS(Os::kLinux, {"a", "../../b"}), "../b");
  EXPECT_EQ(JoinForOS(Os::kLinux, {".", "."}), ".");
}

TEST(ConfigRoots, ProcessFormsReadTheEnvironmentEachCall) {
  const char* old_dir = ::getenv("MARROWBAY_CONFIG_DIR");
  const char* old_home = ::getenv("HOME");
  std::string saved_dir = old_dir ? old_dir : "", saved_home = old_home ? old_home : "";

  ::setenv("HOME", "/home/tester", 1);
  ::unsetenv("MARROWBAY_CONFIG_DIR");
  EXPECT_EQ(MarrowBayConfigRoot(), "/home/tester/.marrowbay");
  EXPECT_EQ(MarrowBayProtectedRoot(), "/home/tester/.marrowbay-protected");
  EXPECT_EQ(MarrowBayGateRoot(), "/home/tester/.marrowbay-gate");
  EXPECT_TRUE(MarrowBayIdentityDenyRoots().empty());

  ::setenv("MARROWBAY_CONFIG_DIR", " /srv/state ", 1);
  EXPECT_EQ(MarrowBayConfigRoot(), "/srv/state");
  EXPECT_EQ(MarrowBayGateRoot(), "/srv/state-gate");
  EXPECT_EQ(MarrowBayIdentityDenyRoots(),
            (Paths{"/srv/state-protected", "/srv/state/config.json", "/srv/state/provider_profiles.json",
                   "/srv/state/workspaces"}));

  if (old_dir) {
    ::setenv("MARROWBAY_CONFIG_DIR", saved_dir.c_str(), 1);
  } else {
    ::unsetenv("MARROWBAY_CONFIG_DIR");
  }
  if (old_home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace vocab
