// Supervised runs of the fake Runtime programs through the real adapters:
// the prompt channel, the environment the program sees, progress, the
// guards, and trees that outlive their Runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "platform/liveness.h"
#include "runtimes/claude_adapter.h"
#include "runtimes/gemini_adapter.h"
#include "runtimes/supervise.h"

namespace runtimes {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::string FakesDir() {
  const char* src = std::getenv("VT_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/fakes/runtimes";
}

class LaunchFakesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(FakesDir() + "/claude") || !std::filesystem::exists("/usr/bin/python3")) {
      GTEST_SKIP() << "the fake Runtimes (tests/fakes/runtimes, python3) are not available here";
    }
    char tmpl[] = "/tmp/vt-launch-fakes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    LaunchServices svc;
    svc.print = [](const std::string&) {};
    SetLaunchServices(svc);
  }
  void TearDown() override {
    SetLaunchServices({});
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  RunSpec Spec(const std::string& program, const std::string& scenario) {
    RunSpec s;
    s.Bin = FakesDir() + "/" + program;
    s.Dir = dir_;
    s.Text = "请修好登录页，然后跑一遍测试";
    s.ExtraEnv = {{"VT_FAKE_SCENARIO", scenario}, {"VT_FAKE_RECORD", dir_ + "/record.jsonl"}};
    s.WatchEvery = 50ms;
    s.WatchStall = 1h;
    return s;
  }
  ProgressFn Progress() {
    return [this](const std::string& k, const std::string& a, const std::string&) {
      std::lock_guard<std::mutex> lock(mu_);
      kinds_.push_back(k);
      (void)a;
    };
  }
  base::Json LastRecord() {
    auto text = base::ReadFile(dir_ + "/record.jsonl");
    if (!text.ok()) return base::Json();
    std::string s = *text;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    auto j = base::ParseJson(s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1));
    return j.ok() ? *j : base::Json();
  }

  std::string dir_;
  std::mutex mu_;
  std::vector<std::string> kinds_;
};

TEST_F(LaunchFakesTest, ClaudeTakesThePromptOnStdinAndSeesNoAgentSecrets) {
  ::setenv("MARROWBAY_TOKEN", "ws-secret", 1);
  auto a = NewClaudeAdapter();
  RunSpec s = Spec("claude", "ok");
  s.Stream = true;
  RuntimeRunResult r = ExecRuntime({}, *a, Progress(), s);
  ::unsetenv("MARROWBAY_TOKEN");
  ASSERT_TRUE(r.Started);
  EXPECT_FALSE(r.Err) << r.Err.message() << r.Stderr;
  EXPECT_EQ(a->Parse(r.Stdout).answer, "fake claude: task done");
  base::Json rec = LastRecord();
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["stdin"], s.Text);
  EXPECT_EQ(rec["cwd"], dir_);
  for (const auto& arg : rec["argv"]) EXPECT_EQ(arg.get<std::string>().find("登录页"), std::string::npos);
  EXPECT_FALSE(rec["env"].contains("MARROWBAY_TOKEN"));
  EXPECT_EQ(rec["env"]["VT_FAKE_SCENARIO"], "ok");
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_THAT(kinds_, ::testing::Contains("think"));
}

TEST_F(LaunchFakesTest, GeminiTakesThePromptAsAnArgumentWithAClosedInput) {
  auto a = NewGeminiAdapter();
  RuntimeRunResult r = ExecRuntime({}, *a, nullptr, Spec("gemini", "ok"));
  EXPECT_FALSE(r.Err) << r.Stderr;
  EXPECT_EQ(a->Parse(r.Stdout).answer, "fake gemini: task done");
}

TEST_F(LaunchFakesTest, StalledRuntimeIsStoppedEvenWhenItIgnoresTerm) {
  for (const char* scenario : {"stall", "stall-ignore-term"}) {
    auto a = NewClaudeAdapter();
    RunSpec s = Spec("claude", scenario);
    s.Stream = true;
    s.WatchStall = 200ms;
    auto t0 = std::chrono::steady_clock::now();
    RuntimeRunResult r = ExecRuntime({}, *a, Progress(), s);
    EXPECT_TRUE(r.Stopped) << scenario;
    EXPECT_THAT(r.StopReason, StartsWith("已经 0 分钟没有任何动作")) << scenario;
    EXPECT_TRUE(r.Err) << scenario;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << scenario;
  }
}

TEST_F(LaunchFakesTest, ContextGuardStopsAStreamingClaude) {
  auto a = NewClaudeAdapter();
  RunSpec s = Spec("claude", "slow");
  s.ExtraEnv["VT_FAKE_DELAY"] = "0.1";
  s.Stream = true;
  s.ContextLimit = 10;
  s.ContextRotatePct = 0.92;
  RuntimeRunResult r = ExecRuntime({}, *a, Progress(), s);
  EXPECT_TRUE(r.Stopped);
  EXPECT_THAT(r.StopReason, StartsWith("context exhausted（"));
  EXPECT_THAT(r.StopReason, HasSubstr("/10 tokens）"));
}

TEST_F(LaunchFakesTest, GrandchildrenEndWithTheRuntime) {
  for (const char* scenario : {"grandchild", "grandchild-stdio"}) {
    auto a = NewClaudeAdapter();
    RunSpec s = Spec("claude", scenario);
    s.Stream = true;
    const std::string pidFile = dir_ + "/" + scenario + ".pid";
    s.ExtraEnv["VT_FAKE_PID_FILE"] = pidFile;
    auto t0 = std::chrono::steady_clock::now();
    RuntimeRunResult r = ExecRuntime({}, *a, Progress(), s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << scenario;
    EXPECT_FALSE(r.Err) << scenario << " " << r.Err.message();
    EXPECT_EQ(a->Parse(r.Stdout).answer, "fake claude: task done") << scenario;
    auto pid = base::ReadFile(pidFile);
    ASSERT_TRUE(pid.ok()) << scenario;
    EXPECT_FALSE(platform::ProcessAlive(std::stoll(*pid))) << scenario;
  }
}

TEST_F(LaunchFakesTest, BigLineEndsTheCapture) {
  auto a = NewClaudeAdapter();
  RunSpec s = Spec("claude", "big-line");
  s.Stream = true;
  std::vector<std::size_t> sizes;
  s.OnLine = [&](std::string_view l) { sizes.push_back(l.size()); };
  RuntimeRunResult r = ExecRuntime({}, *a, Progress(), s);
  EXPECT_TRUE(r.Started);
  for (auto n : sizes) EXPECT_LT(n, kLineBufferMax);
  EXPECT_EQ(r.Stdout.find("xxxxxxxx"), std::string::npos);
  EXPECT_LT(r.Stdout.size(), kLineBufferMax);
}

}  // namespace
}  // namespace runtimes
