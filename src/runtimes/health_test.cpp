/*
 * Drives RunHealthTest through its states with small fake programs and the built-in probe
 * declarations. The fixture replaces the home folder, the environment lookup and the child's
 * environment, so a result depends on what the test sets up and not on the machine's own logins.
 * Expected sentences are often compared whole, which ties these tests to the wording in health.cpp
 * and to the declared markers.
 */
#include "runtimes/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "runtimes/probe_fixture.h"

namespace runtimes {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Holds the scratch programs and the pretended environment variables shared by the helper methods
// of one test.
class HealthTestTest : public ::testing::Test {
 protected:
  testing::ProbeFixture fx;
  std::map<std::string, EnvLookupResult> vars;

  HealthOptions Opts() {
    HealthOptions o;
    o.env.home = fx.home();
    // The lookup reads `vars` when it is called, so a test may change the map between runs. A name
    // not in the map gives a default result, which stands for an unset variable.
    o.env.lookup = [this](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? EnvLookupResult{} : it->second;
    };
    // A fixed PATH is enough for the scripts to find cat and sleep and keeps other variables out
    // of the child.
    o.env.childEnv = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    o.env.wrap = ProbeWrap::Unconfined();
    return o;
  }
  HealthTestReport Run(std::string_view kind, const std::string& bin, bool installed = true,
                       std::optional<HealthOptions> o = std::nullopt) {
    // Without options of its own a run gets fresh ones from Opts().
    return RunHealthTest(platform::CancelToken(), bin, installed, BuiltinAuthProbe(kind), o ? *o : Opts());
  }
};

TEST_F(HealthTestTest, MarkerVerdictsAndTheirOrder) {
  struct Case {
    std::string kind, bin, output, state, source;
  } cases[] = {
      {"claude", "claude.exe", R"({"loggedIn": true, "authMethod": "claude.ai"})", "ready",
       "实跑 `claude.exe auth status`（不烧额度），命中成功标志 「\"loggedIn\": true」。这条证明的是：" +
           BuiltinAuthProbe("claude").Health.Proves},
      // a login failure wins over a success marker in the same output
      {"claude", "claude", R"({"loggedIn":false} {"loggedIn": true})", "auth_required",
       "实跑 `claude auth status`，输出命中鉴权失败标志 「\"loggedIn\":false」 —— 装着，但这台机器上没登录（下一步在你这边：去登一次录）"},
      {"agy", "agy", "Fetching available models\nerror: dial tcp: connection refused", "provider_unavailable",
       "实跑 `agy models`，输出命中 provider 不可用标志 「connection refused」 —— 下一步不在你这边：等，或者换一家"},
      {"agy", "agy", "connection refused; not signed in", "auth_required", ""},
  };
  // An empty `source` means that only the state and the probe text are compared.
  for (const auto& c : cases) {
    // The fake prints its output only for the declared health command.
    std::string want = BuiltinAuthProbe(c.kind).Health.Cmd[0];
    // Called with another first argument the script prints nothing and fails, so a marker can only
    // come from the declared command.
    std::string bin = fx.Program(c.bin, "[ \"$1\" = '" + want + "' ] && cat <<'EOF'\n" + c.output + "\nEOF");
    HealthTestReport r = Run(c.kind, bin);
    EXPECT_EQ(r.State, c.state) << c.output;
    if (!c.source.empty()) {
      EXPECT_EQ(r.Source, c.source);
    }
    // The probe text shows the program's file name without its folder, followed by the declared
    // arguments.
    EXPECT_EQ(r.Probe, c.bin + " " + (c.kind == "claude" ? "auth status" : "models"));
  }
}

TEST_F(HealthTestTest, SilentSuccessAsksTheLoginProbe) {
  // A bare version number holds no marker and the exit code is 0, so the verdict is left to the
  // login probe.
  std::string qwen = fx.Program("qwen", "echo 0.21.11");
  // A variable that is set counts as a login, yet the state stays unknown: the key's presence does
  // not show that the provider answers.
  vars["DASHSCOPE_API_KEY"] = {"sk-1", "process"};
  HealthTestReport r = Run("qwen", qwen);
  EXPECT_EQ(r.State, "unknown");
  EXPECT_THAT(r.Source, HasSubstr("环境变量 DASHSCOPE_API_KEY 非空（process，只看有没有，不读值）"));
  EXPECT_THAT(r.Source, EndsWith(BuiltinAuthProbe("qwen").Health.UnknownWhy));

  // With no variable left the same output now means that the login is missing.
  vars.clear();
  r = Run("qwen", qwen);
  EXPECT_EQ(r.State, "auth_required");
  EXPECT_EQ(r.Source, "实跑 `qwen --version` 证明二进制活着，但这台机器上它没登录：" +
                          BuiltinAuthProbe("qwen").FallbackWhy + "（下一步在你这边：去登一次录）");

  std::string cbc = fx.Program("codebuddy", "echo 2.135.0");
  r = Run("codebuddy", cbc);  // its login state cannot be learned
  EXPECT_EQ(r.State, "unknown");
  EXPECT_THAT(r.Source, HasSubstr("登录态本身就问不出来"));
}

TEST_F(HealthTestTest, FailuresOfTheCommandItself) {
  // Nothing may be started for a program that is not installed, so the probe text and the time
  // stay empty.
  HealthTestReport r = Run("codex", "codex", false);
  EXPECT_EQ(r.State, "not_installed");
  EXPECT_EQ(r.Probe, "");
  EXPECT_EQ(r.ElapsedMS, 0);

  r = Run("codex", fx.Program("codex", "echo 'weird'; exit 3"));
  EXPECT_EQ(r.State, "error");
  EXPECT_EQ(r.Source, "实跑 `codex login status` 退出码 3，且输出里认不出任何已知标志 —— 不猜");

  // Here the caller claims that the program is installed, but the path does not exist; that is a
  // failed start and gives error, not not_installed.
  r = Run("codex", fx.dir() + "/bin/absent");
  EXPECT_EQ(r.State, "error");
  EXPECT_THAT(r.Source, HasSubstr("起不来（"));

  HealthOptions o = Opts();
  // The script sleeps for 30 seconds against a limit of 300 ms. The lower bound shows that the
  // limit was waited for, the upper one that the run was cut short and not waited out.
  o.limit = std::chrono::milliseconds(300);
  r = Run("codex", fx.Program("codex", "sleep 30"), true, o);
  EXPECT_EQ(r.State, "error");
  EXPECT_EQ(r.Source, "实跑 `codex login status` 超过 300ms没有返回 —— 这一刻它连一条本地命令都答不出来");
  EXPECT_GE(r.ElapsedMS, 300);
  EXPECT_LT(r.ElapsedMS, 5000);
}

TEST_F(HealthTestTest, BrokenInstallBeforeAnyMarker) {
  // The output holds a load failure and a success marker; the marker alone would give ready, so
  // the test pins which is read first.
  std::string bin = fx.Program("claude", "echo \"Error: Cannot find module 'x'\"; echo '\"loggedIn\": true'");
  HealthTestReport r = Run("claude", bin);
  EXPECT_EQ(r.State, "not_startable");
  EXPECT_EQ(r.Source, "实跑 `claude auth status`：起不来：Node 模块加载失败，缺 「x」（Cannot find module）—— "
                      "装着，但这份安装是坏的（下一步不是去登录，也不是去装同一个版本 —— 是重装这个包）");
}

TEST_F(HealthTestTest, UndeclaredAndUnprobeable) {
  // This kind declares no probe at all, so even an installed program gives unknown.
  HealthTestReport r = Run("mcp", "", true);
  EXPECT_EQ(r.State, "unknown");
  EXPECT_THAT(r.Source, HasSubstr("三种都不许猜一个 ready 出来"));

  AuthProbe p = BuiltinAuthProbe("pi");
  p.Health.Unprobeable = "这一家不能探";
  // Called with installed set to false: the declared reason must still win over not_installed.
  r = RunHealthTest(platform::CancelToken(), "pi", false, p, Opts());
  EXPECT_EQ(r.State, "unknown");
  EXPECT_EQ(r.Source, "这一家不能探");

  p = BuiltinAuthProbe("pi");
  // Only the command is removed; the rest of the declaration keeps the probe from counting as
  // empty, so the branch for a missing command is reached.
  p.Health.Cmd.clear();
  r = RunHealthTest(platform::CancelToken(), "pi", true, p, Opts());
  EXPECT_EQ(r.State, "unknown");
  EXPECT_THAT(r.Source, HasSubstr("没有为这家声明任何不烧额度的健康探测命令"));
}

}  // namespace
}  // namespace runtimes
