// pair, qr, workspaces, init and the workspace verbs of the built program
// against the fake-gateway program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "run_vantrel.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string FakeGatewayBin() {
  return (fs::path(VANTREL_BIN).parent_path().parent_path().parent_path() / "tests" / "fakes" / "gateway" /
          "fake-gateway")
      .string();
}

class PairingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-e2e-pair-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/proj");
    std::string bin = FakeGatewayBin();
    ASSERT_TRUE(fs::exists(bin)) << bin;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
    char line[256] = {};
    ASSERT_NE(::fgets(line, sizeof line, out_), nullptr);
    std::string l(line);
    auto at = l.find("http://");
    ASSERT_NE(at, std::string::npos) << l;
    api_ = l.substr(at);
    while (!api_.empty() && (api_.back() == '\n' || api_.back() == '\r')) api_.pop_back();
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) ::fclose(out_);
    fs::remove_all(dir_);
  }
  e2e::Outcome Run(const std::string& args) {
    return e2e::RunVantrel(dir_, "MARROWBAY_DEVICE=cli-e2e MARROWBAY_MANAGEMENT_PORT=1", args + " </dev/null");
  }
  std::string dir_, api_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST_F(PairingE2E, PairThenQrWorkspacesAndLifecycle) {
  e2e::Outcome o = Run("pair --api " + api_ + "/ --path " + dir_ + "/proj");
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  std::string where = fs::exists(dir_ + "/state-protected/config.json") ? "/state-protected" : "/state";
  std::string cfg = e2e::ReadFile(dir_ + where + "/config.json");
  EXPECT_THAT(cfg, HasSubstr("\"api\": \"" + api_ + "\""));
  EXPECT_THAT(o.out, HasSubstr("  这台机器当前是只读的（非交互环境，没有询问）。"));
  EXPECT_THAT(o.out, HasSubstr("  扫不了就手工粘这条：\n  " + api_ + "/?device=cli-e2e&ws="));
  EXPECT_THAT(o.out, HasSubstr("（服务端已登记为测试夹具：isolated_config_dir，"));

  o = Run("qr --json --api " + api_);
  ASSERT_EQ(o.code, 0) << o.err;
  // The JSON writer escapes "&" as the desktop console's reader expects.
  EXPECT_THAT(o.out, HasSubstr("\"link\": \"" + api_ + "/?device=cli-e2e\\u0026ws="));

  // The project folder moves: relocate points the workspace at it.
  fs::create_directories(dir_ + "/moved");
  o = Run("workspace relocate --json --dry-run " + dir_ + "/moved");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "{\"candidates\":[\"" + dir_ + "/moved\"],\"error\":\"\",\"ok\":true,\"path\":\"" + dir_ +
                       "/moved\"}\n");
  o = Run("workspace relocate " + dir_ + "/nowhere");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("这个目录不存在或不是目录：" + dir_ + "/nowhere"));

  o = Run("workspaces");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("这台机器上的工作区（1 个）：\n\n→ "));
  EXPECT_THAT(o.out, HasSubstr("proj"));

  // A second workspace by its link, then back with use.
  o = Run("pair --api " + api_ + " --name other --path " + dir_ + "/proj");
  ASSERT_EQ(o.code, 0) << o.err;
  o = Run("workspace archive " + cfg.substr(cfg.find("\"workspace\": \"") + 14, 8));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("已归档（服务端状态：archived）"));
  o = Run("workspace bogus");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("未知的 workspace 子命令 \"bogus\""));
  o = Run("init 'javascript:alert(1)'");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("只认 http:// 或 https://"));
  o = Run("pair --api");
  EXPECT_EQ(o.code, 2);
  EXPECT_THAT(o.err, HasSubstr("--api 后面缺少取值"));
}

}  // namespace
