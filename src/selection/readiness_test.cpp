/*
 * Checks the priority order of the readiness tests with a table of facts and expected verdicts,
 * then the state predicates and the JSON form. Several cases set two conflicting facts at once,
 * and the expected state shows which one wins. Where a text is given it is compared in full, so
 * rewording a message means editing the table too.
 */
#include "selection/readiness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "front/usage.h"

namespace selection {
namespace {

using ::testing::HasSubstr;

// With "ok" and nothing else set, no earlier branch matches and the verdict is AUTHENTICATED, so a
// case needs to change just the facts it is about.
ReadinessFacts Installed(const std::string& auth) {
  ReadinessFacts f;
  f.Health.Installed = true;
  f.Auth.State = auth;
  f.Auth.Source = "来源";
  return f;
}

TEST(ReadinessTest, Mapping) {
  // The AUTHENTICATED reason contains front::ProgName(), so the program path is fixed here for the
  // last case to find "vtrl" in it.
  front::SetArgv0("/opt/bin/vtrl");
  struct Case {
    std::string name;
    ReadinessFacts f;
    std::string state, why, next;
  };
  std::vector<Case> cases;
  {
    ReadinessFacts f;
    f.UserSupplied = f.Protocol = true;
    cases.push_back({"user supplied wins", f, "USER_SUPPLIED", "", ""});
  }
  {
    ReadinessFacts f;
    f.Protocol = true;
    cases.push_back({"protocol", f, "NOT_APPLICABLE", "", ""});
  }
  // Default facts have Installed false and no UnlinkedPath, which is the plain "not found" branch.
  cases.push_back({"missing", ReadinessFacts{}, "NOT_INSTALLED", "PATH 上找不到这个可执行文件",
                   "把它装上，或者用 --runtime-bin 指一个路径"});
  {
    ReadinessFacts f;
    f.Health.UnlinkedPath = "/home/a/.npm-global/bin/codex";
    cases.push_back({"unlinked", f, "NOT_INSTALLED",
                     "PATH 上找不到它，但它其实装着，只是没进 PATH：/home/a/.npm-global/bin/codex",
                     "把 /home/a/.npm-global/bin/codex 链进 PATH，或者用 --runtime-bin 直接指这个路径"});
  }
  {
    ReadinessFacts f = Installed("login_required");
    f.Health.StartFault = "坏了";
    cases.push_back({"start fault before login", f, "INSTALLED_NOT_STARTABLE", "坏了",
                     "重装这个包（现在这份是坏的）—— 版本号问得出来不代表它跑得起来"});
  }
  {
    // Login and tool channel are both bad, and login is tested first. The command words are joined
    // with a space and the note follows in brackets.
    ReadinessFacts f = Installed("login_required");
    f.ToolChannel = false;
    f.Auth.Login = {"claude", "/login"};
    f.Auth.LoginNote = "浏览器里完成";
    cases.push_back({"login before tool channel", f, "STARTABLE_NOT_AUTHENTICATED", "起得来，但这台机器上它没登录：来源",
                     "跑 `claude /login`（浏览器里完成）"});
  }
  cases.push_back({"credentials", Installed("credentials_required"), "STARTABLE_NOT_AUTHENTICATED",
                   "起得来，但这台机器上它没有可用凭据：来源", "给它配一份 API key / provider 凭据"});
  {
    ReadinessFacts f = Installed("ok");
    f.ToolChannel = false;
    cases.push_back({"no tool channel", f, "TOOL_CHANNEL_INCOMPATIBLE", "", ""});
  }
  {
    ReadinessFacts f = Installed("unknown");
    f.HealthTest.State = "ready";
    cases.push_back({"unknown login beats health", f, "STARTABLE_AUTH_UNKNOWN", "起得来，但登录态问不出来：来源", ""});
  }
  {
    ReadinessFacts f = Installed("ok");
    f.HealthTest = {"ready", "status 命令答了", "", 0};
    cases.push_back({"healthy", f, "HEALTHY", "有免费的硬证据说明它这一刻接得住活：status 命令答了", ""});
  }
  {
    ReadinessFacts f = Installed("ok");
    f.HealthTest = {"not_startable", "缺模块", "", 0};
    cases.push_back({"health says broken", f, "INSTALLED_NOT_STARTABLE", "缺模块", "重装这个包（现在这份是坏的）"});
  }
  {
    // The login state is "ok" but the health test asks for a login. Auth.Login is empty, so the
    // hint is used ahead of the fallback text.
    ReadinessFacts f = Installed("ok");
    f.HealthTest = {"auth_required", "401", "", 0};
    f.Auth.Hint = "设置 KEY";
    cases.push_back({"health says login", f, "STARTABLE_NOT_AUTHENTICATED", "401", "设置 KEY"});
  }
  cases.push_back({"authenticated", Installed("ok"), "AUTHENTICATED",
                   "起得来、凭据也在（来源）。⚠️ 这**不等于**它这一刻答得出来 —— 那要 `vtrl runtimes --verify` 真问一次",
                   ""});
  for (const auto& c : cases) {
    ReadinessVerdict v = RuntimeReadinessOf(c.f);
    EXPECT_EQ(v.State, c.state) << c.name;
    // An empty why in the table means the reason is not compared. State and next step have no such
    // exemption: an empty next asserts that there is none.
    if (!c.why.empty()) {
      EXPECT_EQ(v.Why, c.why) << c.name;
    }
    EXPECT_EQ(v.NextStep, c.next) << c.name;
  }
  EXPECT_TRUE(HardUnavailable("INSTALLED_NOT_STARTABLE"));
  EXPECT_FALSE(HardUnavailable("STARTABLE_NOT_AUTHENTICATED"));
  EXPECT_FALSE(Dispatchable("STARTABLE_NOT_AUTHENTICATED"));
  EXPECT_TRUE(Dispatchable("STARTABLE_AUTH_UNKNOWN"));
  // An empty NextStep must leave the key out, not write an empty string.
  EXPECT_EQ(base::WriteJson(ToJson(ReadinessVerdict{"HEALTHY", "w", ""})), R"({"state":"HEALTHY","why":"w"})");
}

}  // namespace
}  // namespace selection
