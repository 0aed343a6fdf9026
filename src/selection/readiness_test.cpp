#include "selection/readiness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "front/usage.h"

namespace selection {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

ReadinessFacts Installed(const std::string& auth) {
  ReadinessFacts f;
  f.Health.Installed = true;
  f.Auth.State = auth;
  f.Auth.Source = "来源";
  return f;
}

TEST(ReadinessTest, Mapping) {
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
    if (!c.why.empty()) {
      EXPECT_EQ(v.Why, c.why) << c.name;
    }
    EXPECT_EQ(v.NextStep, c.next) << c.name;
  }
  EXPECT_TRUE(HardUnavailable("INSTALLED_NOT_STARTABLE"));
  EXPECT_FALSE(HardUnavailable("STARTABLE_NOT_AUTHENTICATED"));
  EXPECT_FALSE(Dispatchable("STARTABLE_NOT_AUTHENTICATED"));
  EXPECT_TRUE(Dispatchable("STARTABLE_AUTH_UNKNOWN"));
  EXPECT_EQ(base::WriteJson(ToJson(ReadinessVerdict{"HEALTHY", "w", ""})), R"({"state":"HEALTHY","why":"w"})");
}

class FakeInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-readiness-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Put(const std::string& rel, const std::string& text) {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string root_;
};

// The launcher npm leaves when a package's payload never arrived.
TEST_F(FakeInstallTest, HalfInstalledLauncher) {
  const std::string launcher = Put("pkg/bin/cli.js",
                                   "#!/usr/bin/env node\n"
                                   "// require('./ghost/index.js') in a comment does not count\n"
                                   "const a = require('./lib/ok');\n"
                                   "import('../../deep/er/gone.js');\n"
                                   "import { run } from \"./dist/main.mjs\";\n");
  Put("pkg/bin/lib/ok.js", "module.exports = 1;\n");
  fs::create_directories(fs::path(root_) / "pkg/bin");
  const std::string fault = StaticStartupFault(launcher);
  EXPECT_EQ(fault, "这个包被装了一半：垫片 " + launcher + " 要加载 ./dist/main.mjs，而它的负载目录 " + root_ +
                       "/pkg/bin/dist 整个不在。（`--version` 是从 package.json 抄的，所以它照样退 0 —— 真跑会死在 Cannot find module）");

  // Through a symbolic link the message names the resolved launcher.
  fs::create_symlink(launcher, fs::path(root_) / "link");
  EXPECT_EQ(StaticStartupFault(root_ + "/link"), fault);

  // The payload folder present, or a file that is no launcher: no fault.
  fs::create_directories(fs::path(root_) / "pkg/bin/dist");
  EXPECT_EQ(StaticStartupFault(launcher), "");
  EXPECT_EQ(StaticStartupFault(Put("plain.js", "require('./missing/x')")), "");
  EXPECT_EQ(StaticStartupFault(root_ + "/nothing-here"), "");
  EXPECT_EQ(StaticStartupFault("  "), "");
}

TEST_F(FakeInstallTest, LauncherSizeLimit) {
  const std::string head = "#!/usr/bin/env node\nrequire('./gone/x');\n";
  std::string body = head + std::string(262144 - head.size(), ' ');
  EXPECT_NE(StaticStartupFault(Put("a/cli", body)), "");
  EXPECT_EQ(StaticStartupFault(Put("b/cli", body + " ")), "");
}

TEST_F(FakeInstallTest, NodeResolution) {
  Put("only-pkg/package.json", "{}");
  EXPECT_TRUE(NodeSpecResolves(root_ + "/only-pkg"));
  Put("mod.cjs", "");
  EXPECT_TRUE(NodeSpecResolves(root_ + "/mod"));
  fs::create_directories(fs::path(root_) / "empty");
  EXPECT_FALSE(NodeSpecResolves(root_ + "/empty"));
}

TEST(ModuleLoadFaultTest, Outputs) {
  EXPECT_EQ(ModuleLoadFault("node:internal/modules/cjs/loader:1228\n  throw err;\nError: Cannot find module "
                            "'/usr/lib/node_modules/@openai/codex/bin/codex.mjs'\n"),
            "起不来：Node 模块加载失败，缺 「/usr/lib/node_modules/@openai/codex/bin/codex.mj…」（Cannot find module）—— "
            "装着，但这份安装是坏的");
  EXPECT_EQ(ModuleLoadFault("Error [ERR_MODULE_NOT_FOUND]: Cannot find package 'undici' imported from /x/dist/cli.js"),
            "起不来：Node 模块加载失败，缺 「undici」（Cannot find package）—— 装着，但这份安装是坏的");
  EXPECT_EQ(ModuleLoadFault("ModuleNotFoundError: No module named 'aider'"),
            "起不来：Python 模块加载失败，缺 「aider」（ModuleNotFoundError）—— 装着，但这份安装是坏的");
  EXPECT_EQ(ModuleLoadFault("  \n"), "");
  EXPECT_EQ(ModuleLoadFault("2.1.3 (Claude Code)"), "");
}

TEST_F(FakeInstallTest, UnlinkedInstalls) {
  const std::string home = root_ + "/home";
  EXPECT_EQ(UnlinkedInstallRootsFor(home, platform::Os::kLinux),
            (std::vector<std::string>{home + "/.npm-global/bin", home + "/.npm-global/lib/node_modules",
                                      home + "/.local/bin", home + "/.local/lib/node_modules", "/usr/local/bin",
                                      "/usr/local/lib/node_modules", "/opt/homebrew/bin", "/opt/homebrew/lib/node_modules"}));
  EXPECT_EQ(UnlinkedInstallRootsFor(R"(C:\Users\a)", platform::Os::kWindows)[1], R"(C:\Users\a\.npm-global\lib\node_modules)");
  EXPECT_TRUE(UnlinkedInstallRootsFor(" ", platform::Os::kLinux).empty());

  const std::string name = "vt-fake-agent-cli";
  Put("home/.local/lib/node_modules/.hidden/bin/" + name, "x");
  EXPECT_EQ(LookupUnlinkedInstallIn(name, home, platform::Os::kLinux), "") << "a dot package never counts";
  const std::string scoped = Put("home/.local/lib/node_modules/@acme/agent/bin/" + name, "x");
  EXPECT_EQ(LookupUnlinkedInstallIn(name, home, platform::Os::kLinux), scoped);
  const std::string plain = Put("home/.local/lib/node_modules/agent/bin/" + name, "x");
  EXPECT_EQ(LookupUnlinkedInstallIn(name, home, platform::Os::kLinux), plain) << "package folders before scoped ones";
  const std::string linked = Put("home/.npm-global/bin/" + name, "x");
  EXPECT_EQ(LookupUnlinkedInstallIn(name, home, platform::Os::kLinux), linked);
  EXPECT_EQ(LookupUnlinkedInstallIn("a\\b", home, platform::Os::kLinux), "");
  EXPECT_EQ(LookupUnlinkedInstallIn(" ", home, platform::Os::kLinux), "");
  EXPECT_EQ(FirstExecutable(root_ + "/home"), "");
}

}  // namespace
}  // namespace selection
