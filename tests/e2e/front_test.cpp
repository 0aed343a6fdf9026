// Runs the real vantrel program in a temporary configuration root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out, err;
};

class VantrelTest : public ::testing::Test {
 protected:
  VantrelTest() {
    char tmpl[] = "/tmp/vt-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~VantrelTest() override { fs::remove_all(dir_); }

  Outcome Run(const std::string& args) {
    std::string cmd = "env -i PATH=/usr/bin:/bin HOME=" + dir_ + " MARROWBAY_CONFIG_DIR=" + dir_ +
                      "/state " VANTREL_BIN " " + args + " >" + dir_ + "/out 2>" + dir_ + "/err";
    int status = std::system(cmd.c_str());
    Outcome o;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = Read(dir_ + "/out");
    o.err = Read(dir_ + "/err");
    return o;
  }
  static std::string Read(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(VantrelTest, NoWordExitsTwoWithNothingOnStdout) {
  auto o = Run("");
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, ::testing::HasSubstr("vantrel —— Vantrel CLI · MarrowBay 设备侧执行体"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/state-protected"));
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
