// Runs the real vantrel program in a temporary configuration root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "run_vantrel.h"

namespace {

namespace fs = std::filesystem;

using e2e::Outcome;

class VantrelTest : public ::testing::Test {
 protected:
  VantrelTest() {
    char tmpl[] = "/tmp/vt-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~VantrelTest() override { fs::remove_all(dir_); }

  Outcome Run(const std::string& args, const std::string& env = "") { return e2e::RunVantrel(dir_, env, args); }
  static std::string Read(const std::string& p) { return e2e::ReadFile(p); }
  std::string dir_;
};

TEST_F(VantrelTest, NoWordExitsTwoWithNothingOnStdout) {
  auto o = Run("");
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, ::testing::HasSubstr("vantrel —— Vantrel CLI · MarrowBay 设备侧执行体"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/state-protected"));
}

TEST_F(VantrelTest, NoWordShowsTheConsoleBlockThenTheUsage) {
  // A loopback port with nothing behind it: the console counts as not running.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  ::close(fd);

  auto o = Run("", "MARROWBAY_MANAGEMENT_PORT=" + std::to_string(port));
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  const std::string block =
      "MarrowBay is installed. Nothing is running yet.\n"
      "\n"
      "  Local Console:  not running  (it is a separate program; `vantrel run` does not start it)\n";
  EXPECT_EQ(o.err.rfind(block, 0), 0u) << o.err;
  size_t usage = o.err.find("vantrel —— Vantrel CLI · MarrowBay 设备侧执行体\n");
  ASSERT_NE(usage, std::string::npos);
  EXPECT_NE(o.err.find("  Status:         Not paired\n"), std::string::npos);
  EXPECT_LT(o.err.find("    vantrel pair\n"), usage);
  // The block's last line, the line break after the block, then the usage.
  EXPECT_EQ(o.err.substr(usage - 2, 2), "\n\n");
}

TEST_F(VantrelTest, SessionLinkToAVanishedHomeIsForgottenAfterQuietStarts) {
  std::string state = dir_ + "/state";
  fs::create_directories(state + "/runtime-homes/codex-0123456789abcdef");
  fs::create_directories(state + "/sessions");
  std::ofstream(state + "/sessions/task-1") << "sid";
  std::ofstream(state + "/sessions/task-1.home") << state + "/runtime-homes/codex-0123456789abcdef";
  // Let the folders settle so that a quiet start may record them as clean.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  for (int i = 0; i < 2; ++i) {
    auto o = Run("version");
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
  }
  EXPECT_TRUE(fs::exists(state + "/local_state_sweep.json"));
  fs::remove_all(state + "/runtime-homes/codex-0123456789abcdef");
  auto o = Run("version");
  EXPECT_EQ(o.code, 0);
  EXPECT_THAT(o.err, ::testing::HasSubstr("（codex-0123456789abcdef）"));
  EXPECT_FALSE(fs::exists(state + "/sessions/task-1"));
  EXPECT_FALSE(fs::exists(state + "/sessions/task-1.home"));
}

TEST_F(VantrelTest, VersionAndUnknownWord) {
  auto o = Run("version");
  EXPECT_EQ(o.code, 0);
  EXPECT_THAT(o.out, ::testing::MatchesRegex("vantrel 1\\.0\\.2 \\(build [0-9]{12}, commit [0-9a-z]+\\)\n"));
  o = Run("bogus");
  EXPECT_EQ(o.code, 2);
  EXPECT_THAT(o.err, ::testing::StartsWith("未知子命令 \"bogus\"\n\n"));
}

TEST_F(VantrelTest, ToolServerNeverCreatesProtectedRoot) {
  Run("tool-server");
  EXPECT_FALSE(fs::exists(dir_ + "/state-protected"));
}

TEST_F(VantrelTest, ConfigMovesAndDeviceIsWrittenBack) {
  fs::create_directories(dir_ + "/state");
  std::ofstream(dir_ + "/state/config.json") << R"({"workspace":"w1","token":"t1"})";
  auto o = Run("status");
  EXPECT_THAT(o.err, ::testing::HasSubstr("config.json 已挪进受保护目录"));
  EXPECT_THAT(Read(dir_ + "/state-protected/config.json"), ::testing::HasSubstr("\"device\": \"cli-"));
  EXPECT_FALSE(fs::exists(dir_ + "/state/config.json"));
}

}  // namespace
