// `vantrel status` against the fake-gateway program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "run_vantrel.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kWs = "ws-e2e0123456789";
constexpr const char* kToken = "tok-e2e-secret";

using e2e::Outcome;

// The fake gateway sits in the same build tree as the program.
std::string FakeGatewayBin() {
  return (fs::path(VANTREL_BIN).parent_path().parent_path().parent_path() / "tests" / "fakes" / "gateway" /
          "fake-gateway")
      .string();
}

class StatusE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-e2e-status-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/proj");
    std::string bin = FakeGatewayBin();
    ASSERT_TRUE(fs::exists(bin)) << "build the fake-gateway target first: " << bin;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::string ws = std::string(kWs) + ":" + kToken;
      ::execl(bin.c_str(), bin.c_str(), "--workspace", ws.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* f = ::fdopen(fds[0], "r");
    char line[256] = {};
    ASSERT_NE(::fgets(line, sizeof line, f), nullptr);
    std::string l(line);
    auto at = l.find("http://");
    ASSERT_NE(at, std::string::npos) << l;
    api_ = l.substr(at);
    while (!api_.empty() && (api_.back() == '\n' || api_.back() == '\r')) api_.pop_back();
    out_ = f;  // kept open so the fake never writes into a closed pipe
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) ::fclose(out_);
    fs::remove_all(dir_);
  }

  Outcome Run(const std::string& args, const std::string& token = kToken) {
    return e2e::RunVantrel(dir_,
                           "MARROWBAY_API=" + api_ + " MARROWBAY_WS=" + kWs + " MARROWBAY_TOKEN=" + token +
                               " MARROWBAY_PATH=" + dir_ + "/proj MARROWBAY_RUNTIME=codex",
                           args);
  }

  std::string dir_, api_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST_F(StatusE2E, HumanAndJsonViews) {
  Outcome o = Run("status");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("── 工作区 ──\n  " + std::string(kWs) + "   ws-e2e01\n  目录     " + dir_ +
                               "/proj\n  网关     " + api_ + "\n"));
  EXPECT_THAT(o.out, HasSubstr("  这个工作区里还没有恢复出任何 Agent。\n"));
  EXPECT_THAT(o.out, HasSubstr("  Runtime   codex\n"));
  EXPECT_THAT(o.out, HasSubstr("  当前状态  尚未开始（下一条命令会开一个新会话）\n"));
  EXPECT_THAT(o.out, HasSubstr("  落盘位置  " + dir_ + "/state/sessions/"));
  EXPECT_THAT(o.out, ::testing::EndsWith("（要完整的机器可读视图：vantrel status --json）\n"));
  EXPECT_THAT(o.out + o.err, ::testing::Not(HasSubstr(kToken)));

  o = Run("status --json");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, ::testing::StartsWith("{\n  \"schema\": \"marrowbay.status/v1\",\n  \"workspace\": {\n"));
  EXPECT_THAT(o.out, HasSubstr("  \"agents\": {\n    \"agents\": []\n  },\n  \"session_scope\": {\n"
                               "    \"runtime\": \"codex\",\n    \"supports_resume\": true,\n"));
  EXPECT_THAT(o.out, ::testing::EndsWith("\n}\n"));
}

TEST_F(StatusE2E, GatewayRefusalIsAnErrorWithNothingOnStdout) {
  Outcome o = Run("status", "wrong-token");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, HasSubstr("401"));
  EXPECT_THAT(o.err, ::testing::StartsWith("错误"));
}

}  // namespace
