/*
 * Runs the folder listing, the program lookup and the path reduction against real files created
 * under the fixture's home and workspace folders. The environment variables that feed the search
 * are cleared before each test and put back afterwards, so the machine's own SDK settings do not
 * change the expected lists.
 */
#include "vocab/command_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vocab/decision_fixture_test.h"

namespace vocab {
namespace {

namespace fs = std::filesystem;

class ToolchainDirs : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    for (const char* v : {"ANDROID_HOME", "ANDROID_SDK_ROOT", "LOCALAPPDATA", "USERPROFILE"}) {
      // The value is copied before the variable is unset, as the pointer from getenv may not
      // outlive that.
      if (const char* o = ::getenv(v)) saved_.emplace_back(v, o);
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    // Unsetting first removes what a test has set; variables that had no value before then stay
    // unset.
    for (const char* v : {"ANDROID_HOME", "ANDROID_SDK_ROOT", "LOCALAPPDATA", "USERPROFILE"}) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    TempHome::TearDown();
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ToolchainDirs, OrderRepeatsAndMissingFolders) {
  std::string sdk = tmp_ + "/sdk";
  fs::create_directories(sdk + "/platform-tools");
  fs::create_directories(sdk + "/cmdline-tools/latest/bin");
  fs::create_directories(home_ + "/.marrowbay/toolchains/node/bin");
  fs::create_directories(home_ + "/.marrowbay/toolchains/go/bin");
  fs::create_directories(home_ + "/.marrowbay/toolchains/broken");  // no bin folder
  fs::create_directories(home_ + "/.local/bin");
  // With a file in its place, go/bin cannot exist, so that per-user folder must be missing from
  // the list.
  std::ofstream(home_ + "/go") << "a file, not a folder";
  ::setenv("ANDROID_HOME", sdk.c_str(), 1);
  ::setenv("ANDROID_SDK_ROOT", (" " + sdk + " ").c_str(), 1);
  // The blanks around the second value are trimmed, and the repeat is still present at this stage.
  EXPECT_EQ(AndroidSDKRoots(home_), (std::vector<std::string>{sdk, sdk}));
  // The repeated SDK appears once, go sorts before node although it was created later, and folders
  // that do not exist are left out.
  EXPECT_EQ(ToolchainSearchDirs(),
            (std::vector<std::string>{sdk + "/platform-tools", sdk + "/cmdline-tools/latest/bin",
                                      home_ + "/.marrowbay/toolchains/go/bin",
                                      home_ + "/.marrowbay/toolchains/node/bin", home_ + "/.local/bin"}));
  ::setenv("LOCALAPPDATA", "/L", 1);
  // Without a home, LOCALAPPDATA adds nothing even though it is set.
  EXPECT_EQ(AndroidSDKRoots(""), (std::vector<std::string>{sdk, sdk}));
  EXPECT_EQ(AndroidSDKRoots(home_).back(), "/L/Android/Sdk");
}

TEST_F(ToolchainDirs, LookupsFindToolchainProgramsAndAreCachedPerDecision) {
  std::string bin = home_ + "/.marrowbay/toolchains/zz/bin";
  fs::create_directories(bin);
  std::ofstream(bin + "/zztool") << "#!/bin/sh\n";
  CommandEnv env;
  EXPECT_EQ(env.LookPath("zztool"), bin + "/zztool");
  // A name with a slash is refused before any folder is searched.
  EXPECT_EQ(env.LookPath("zz/tool"), "");
  EXPECT_EQ(env.LookPath(""), "");
  CommandEnv cached = env.WithLookupCache();
  EXPECT_EQ(cached.LookPath("zztool"), bin + "/zztool");
  fs::remove(bin + "/zztool");
  // The decision's copy keeps its answer; a fresh environment looks again.
  EXPECT_EQ(cached.LookPath("zztool"), bin + "/zztool");
  EXPECT_EQ(env.LookPath("zztool"), "");
}

TEST_F(ToolchainDirs, RecognizedCommandBase) {
  fs::create_directories(ws_ + "/scripts");
  std::ofstream(ws_ + "/scripts/build.sh") << "#!/bin/sh\n";
  CommandEnv env;
  env.workspace_root = ws_;
  EXPECT_EQ(env.RecognizedCommandBase("./scripts/build.sh"), "build.sh");
  EXPECT_EQ(env.NormalizeCommandPaths("bash ./scripts/build.sh --fast"), "bash build.sh --fast");
  // The script does not exist, so the text comes back unchanged, including its double blank.
  EXPECT_EQ(env.NormalizeCommandPaths("bash ./scripts/none.sh  --fast"), "bash ./scripts/none.sh  --fast");
  EXPECT_EQ(env.RecognizedCommandBase(ws_ + "/scripts/build.sh"), "build.sh");
  // Outside the workspace, a path would have to be the file that the search finds for build.sh.
  EXPECT_EQ(env.RecognizedCommandBase(sibling_ + "/build.sh"), "");
}

}  // namespace
}  // namespace vocab
