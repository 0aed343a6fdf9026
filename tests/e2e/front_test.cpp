// Runs the real vantrel program in a temporary configuration root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/direct_start.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process_signal.h"
#include "platform/tcp.h"
#include "run_vantrel.h"

namespace {

namespace fs = std::filesystem;

using e2e::Outcome;

// The pid of a child that has exited and been reaped.
platform::Pid DeadPid() {
  platform::ProcessSpec spec;
  spec.program = "/bin/true";
  auto child = platform::StartDirect(spec);
  if (!child.ok()) return -1;
  (void)(*child)->Wait();
  return (*child)->pid();
}

class VantrelTest : public ::testing::Test {
 protected:
  VantrelTest() {
    dir_ = platform::MakeTempDir("/tmp", "vt-e2e-").value();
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
  int port = 0;
  {
    auto taken = platform::TcpListener::ListenLoopback();
    ASSERT_TRUE(taken.ok()) << taken.error().message();
    port = taken->port();
  }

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

TEST_F(VantrelTest, AFifoInPlaceOfConfigNeverBlocks) {
  // A Runtime can write the configuration root; a FIFO there would stop
  // every reader until somebody wrote into it.
  fs::create_directories(dir_ + "/state");
  ASSERT_TRUE(platform::MakeFifo(dir_ + "/state/config.json").ok());
  auto o = Run("status");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, ::testing::HasSubstr("不是普通文件，而是命名管道（FIFO）"));
  EXPECT_FALSE(fs::exists(dir_ + "/state-protected/config.json"));  // not moved
  for (const char* cmd : {"", "console --json", "agents"}) {
    o = Run(cmd);
    EXPECT_NE(o.code, 137) << cmd;  // not killed by the time limit
    EXPECT_THAT(o.err, ::testing::HasSubstr("命名管道（FIFO）")) << cmd;
  }
  // The same in the protected root, where an older build may have moved it.
  fs::remove(dir_ + "/state/config.json");
  ASSERT_TRUE(platform::MakeFifo(dir_ + "/state-protected/config.json").ok());
  o = Run("status");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, ::testing::HasSubstr(dir_ + "/state-protected/config.json 不是普通文件"));
}

TEST_F(VantrelTest, OversizedConfigIsRefusedByName) {
  fs::create_directories(dir_ + "/state-protected");
  {
    std::ofstream big(dir_ + "/state-protected/config.json");
    big << "{\"workspace\":\"w\",\"token\":\"t\",\"pad\":\"" << std::string(5 << 20, 'x') << "\"}";
  }
  auto o = Run("status");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, ::testing::HasSubstr(dir_ + "/state-protected/config.json 有 "));
  EXPECT_THAT(o.err, ::testing::HasSubstr("字节的上限"));
}

TEST_F(VantrelTest, NothingIsCreatedWithoutAConfiguration) {
  auto o = Run("status");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, ::testing::HasSubstr("缺少工作区 uuid"));
  EXPECT_FALSE(fs::exists(dir_ + "/state-protected/.identity.lock"));
  EXPECT_FALSE(fs::exists(dir_ + "/state-protected/config.json"));

  // HOME pointing to a folder that is not there: nothing is made in its place.
  o = Run("status", "MARROWBAY_CONFIG_DIR= HOME=" + dir_ + "/missing");
  EXPECT_EQ(o.code, 1);
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

TEST_F(VantrelTest, TrailingSlashOfTheRootKeepsTheProtectedRootBesideIt) {
  fs::create_directories(dir_ + "/state");
  std::ofstream(dir_ + "/state/config.json") << R"({"workspace":"w1","token":"t1","device":"d"})";
  auto o = Run("version", "MARROWBAY_CONFIG_DIR=" + dir_ + "/state/");
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(fs::exists(dir_ + "/state-protected/config.json"));
  EXPECT_FALSE(fs::exists(dir_ + "/state/-protected"));
}

TEST_F(VantrelTest, WritersKilledMidWriteLeaveNothingBehind) {
  const std::string prot = dir_ + "/state-protected";
  fs::create_directories(prot);
  fs::create_directories(dir_ + "/state/locks");
  const std::string config = R"({"token":"tok-killed","workspace":"w1"})";
  // Every start stores a device id; kill the program at random moments.
  platform::ProcessSpec status;
  status.program = VANTREL_BIN;
  status.args = {"status"};
  status.env = platform::Environ();
  status.env->insert(status.env->end(), {"MARROWBAY_CONFIG_DIR=" + dir_ + "/state", "HOME=" + dir_,
                                         "MARROWBAY_API=http://127.0.0.1:1"});
  status.in = platform::Stdio::Inherit();
  for (int i = 0; i < 40; ++i) {
    std::ofstream(prot + "/config.json", std::ios::trunc) << config;
    auto writer = platform::StartDirect(status);
    ASSERT_TRUE(writer.ok()) << writer.error().message();
    std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 60000));
    (void)platform::SignalProcess((*writer)->pid(), platform::ProcessSignal::kKill);
    (void)(*writer)->Wait();
  }
  // Temporary files of dead writers, as such kills leave them (one made
  // here for certain), an hour old.
  std::ofstream(prot + "/.config.json.tmp-" + std::to_string(DeadPid()) + "-0-0badc0de") << config;
  std::ofstream(dir_ + "/state/locks/run-0123456789abcdef.lock.tmp-" + std::to_string(DeadPid()) + "-77") << "{}";
  const std::string live = prot + "/.config.json.tmp-" + std::to_string(platform::CurrentPid()) + "-0-00000001";
  std::ofstream(live) << config;
  auto age = [](const fs::path& p) { fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1)); };
  for (const auto& dir : {prot, dir_ + "/state", dir_ + "/state/locks"}) {
    for (const auto& e : fs::directory_iterator(dir)) age(e.path());
  }
  const std::string fresh = prot + "/.config.json.tmp-" + std::to_string(DeadPid()) + "-0-00000002";
  std::ofstream(fresh) << config;

  auto o = Run("version");
  EXPECT_EQ(o.code, 0);
  EXPECT_THAT(o.err, ::testing::HasSubstr("个临时文件"));
  for (const auto& dir : {prot, dir_ + "/state", dir_ + "/state/locks"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (e.path() == live || e.path() == fresh) continue;  // a live writer's, and one just begun
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << e.path();
      EXPECT_EQ(name.find(".moving-"), std::string::npos) << e.path();
    }
  }
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(fresh));
  // No kill ever left a torn configuration: it is the one written here or
  // the program's whole rewrite of it.
  std::string now = Read(prot + "/config.json");
  EXPECT_TRUE(now == config || (now.find("\"token\": \"tok-killed\"") != std::string::npos && now.back() == '\n'))
      << now;
}

TEST_F(VantrelTest, PairUsageErrorsExitTwo) {
  auto o = Run("pair --bogus");
  EXPECT_EQ(o.code, 2);
  EXPECT_THAT(o.err, ::testing::HasSubstr("错误: pair 不认识参数 \"--bogus\"\n用法: vantrel pair "));
}

}  // namespace
