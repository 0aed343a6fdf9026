// `vantrel status` against the fake-gateway program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_gateway_proc.h"
#include "platform/file.h"
#include "run_vantrel.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs the built `vantrel status` and judges it by its exit code and its two output streams. The
// fixture makes a temporary folder and starts a fake gateway, whose address, workspace id and
// token reach the command as environment assignments. Its tests cover the text and JSON views, an
// HTTP library that cannot be loaded and a refused token. One more test, outside the fixture,
// checks the environment that the shared helpers build for such runs.
constexpr const char* kWs = "ws-e2e0123456789";
constexpr const char* kToken = "tok-e2e-secret";

using e2e::Outcome;

class StatusE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::MakeTempDir("/tmp", "vt-e2e-status-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    dir_ = *made;
    fs::create_directories(dir_ + "/proj");
    // The gateway must be up before its address is read below; a failed start ends the set-up, so
    // the test body is not run.
    ASSERT_TRUE(gw_.Start(kWs, kToken)) << "build the fake-gateway target first";
    api_ = gw_.api();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The assignments are pasted unquoted into a shell line, so the values must hold no spaces or
  // shell characters. Only `token` varies between calls, which lets a test be refused with all
  // else equal.
  Outcome Run(const std::string& args, const std::string& token = kToken) {
    return e2e::RunVantrel(dir_,
                           "MARROWBAY_API=" + api_ + " MARROWBAY_WS=" + kWs + " MARROWBAY_TOKEN=" + token +
                               " MARROWBAY_PATH=" + dir_ + "/proj MARROWBAY_RUNTIME=codex",
                           args);
  }

  e2e::FakeGatewayProc gw_;
  std::string dir_, api_;
};

TEST_F(StatusE2E, HumanAndJsonViews) {
  Outcome o = Run("status");
  ASSERT_EQ(o.code, 0) << o.err;
  // The second column is the first eight characters of the id: ws-e2e0123456789 gives ws-e2e01.
  EXPECT_THAT(o.out, HasSubstr("── 工作区 ──\n  " + std::string(kWs) + "   ws-e2e01\n  目录     " + dir_ +
                               "/proj\n  网关     " + api_ + "\n"));
  EXPECT_THAT(o.out, HasSubstr("  这个工作区里还没有恢复出任何 Agent。\n"));
  EXPECT_THAT(o.out, HasSubstr("  Runtime   codex\n"));
  EXPECT_THAT(o.out, HasSubstr("  当前状态  尚未开始（下一条命令会开一个新会话）\n"));
  EXPECT_THAT(o.out, HasSubstr("  落盘位置  " + dir_ + "/state/sessions/"));
  EXPECT_THAT(o.out, ::testing::EndsWith("（要完整的机器可读视图：vantrel status --json）\n"));
  // Both streams are searched, since a token leaked into a warning is as bad as one in the view.
  EXPECT_THAT(o.out + o.err, ::testing::Not(HasSubstr(kToken)));

  o = Run("status --json");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, ::testing::StartsWith("{\n  \"schema\": \"marrowbay.status/v1\",\n  \"workspace\": {\n"));
  EXPECT_THAT(o.out, HasSubstr("  \"agents\": {\n    \"agents\": []\n  },\n  \"session_scope\": {\n"
                               "    \"runtime\": \"codex\",\n    \"supports_resume\": true,\n"));
  EXPECT_THAT(o.out, ::testing::EndsWith("\n}\n"));
}

// libcurl is opened on the first request; when it cannot be, the command
// says so at once instead of retrying what cannot succeed.
TEST_F(StatusE2E, WithoutTheHttpLibraryTheCommandSaysWhy) {
  fs::create_directories(dir_ + "/lib");
  // The empty file has the name the loader looks for, and LD_LIBRARY_PATH puts its folder ahead of
  // the system's, so a real libcurl on the machine does not hide the failure.
  std::ofstream(dir_ + "/lib/libcurl.so.4").flush();  // not a library
  Outcome o = e2e::RunVantrel(dir_,
                              "LD_LIBRARY_PATH=" + dir_ + "/lib MARROWBAY_API=" + api_ + " MARROWBAY_WS=" + kWs +
                                  " MARROWBAY_TOKEN=" + kToken + " MARROWBAY_PATH=" + dir_ + "/proj",
                              "status");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, HasSubstr("HTTP is not available: cannot load libcurl.so.4: " + dir_ + "/lib/libcurl.so.4"));
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr("重试")));
}

TEST_F(StatusE2E, GatewayRefusalIsAnErrorWithNothingOnStdout) {
  Outcome o = Run("status", "wrong-token");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, HasSubstr("401"));
  EXPECT_THAT(o.err, ::testing::StartsWith("错误"));
}

}  // namespace

namespace {

// The programs of these tests start with an empty environment, but for the
// sanitizers' settings this test itself runs with (the leak check is off
// for them, as for every end-to-end test).
TEST(EmptyEnvironment, CarriesTheBaseAndTheSanitizerSettings) {
  auto made = platform::MakeTempDir("/tmp", "vt-e2e-env-");
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::string dir = *made;
  // env is run directly, with no shell between it and `env -i`, because a shell may add variables
  // of its own, such as PWD, to what is listed.
  ASSERT_EQ(e2e::RunShell(e2e::EmptyEnvCommand(dir) + "FOO=1 /usr/bin/env >" + dir + "/env"), 0);
  std::vector<std::string> seen;
  std::istringstream lines(e2e::ReadFile(dir + "/env"));
  for (std::string line; std::getline(lines, line);) seen.push_back(line);
  fs::remove_all(dir);

  std::vector<std::string> want = {"PATH=/usr/bin:/bin", "HOME=" + dir, "MARROWBAY_CONFIG_DIR=" + dir + "/state",
                                   "FOO=1"};
  const auto sanitizers = e2e::SanitizerEnv();
  want.insert(want.end(), sanitizers.begin(), sanitizers.end());
  // The match is exact but for order: one variable too many fails it as surely as one missing.
  EXPECT_THAT(seen, ::testing::UnorderedElementsAreArray(want));
}

}  // namespace
