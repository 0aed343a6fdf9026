/*
 * Drives ShowStatus against a fake gateway and checks the text or JSON it writes to a string
 * stream. The fixture publishes the built-in registry, points the config folder at its own
 * directory and fills a config that matches the gateway's workspace. A test scripts the gateway's
 * answers first, then calls Run and reads the captured output. The last test needs no gateway and
 * checks the two string helpers directly.
 */
#include "runtimes/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "runtimes/probe_fixture.h"
#include "runtimes/registry.h"
#include "tests/fakes/gateway/fake_gateway.h"

namespace runtimes {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

constexpr const char* kWs = "ws-0123456789abcdef";
constexpr const char* kToken = "tok-secret";

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other tests of this program may have published rows of their own.
    PublishRuntimeRegistry(BuiltinRuntimeDescriptors());
    ::setenv("MARROWBAY_CONFIG_DIR", fx.dir().c_str(), 1);
    ASSERT_FALSE(gw.Start(0));
    gw.AddWorkspace(kWs, kToken, "前端仓库");
    cfg.api = gw.base_url();
    cfg.ws = kWs;
    cfg.token = kToken;
    cfg.device = "cli-devbox.local";
    cfg.path = fx.dir() + "/project";
    // A whole command line, not a Runtime name: the views below show it as claude-code.
    cfg.runtime = "claude --model x";
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a variable left set would point later tests
    // at this fixture's folder.
    gw.Stop();
    ::unsetenv("MARROWBAY_CONFIG_DIR");
  }
  // An empty tail gives the path of the workspace itself.
  std::string WsPath(const std::string& tail) { return std::string("/api/workspaces/") + kWs + tail; }
  void ScriptAgents(const Json& body) { gw.Script("GET", WsPath("/agents"), {fakes::Answer::WithJson(200, body)}); }

  // A true Error means failure. Output is appended to the same stream on each call, so a test that
  // runs twice clears it in between.
  base::Error Run(bool json) {
    front::Io io{out, err};
    return ShowStatus(platform::CancelToken(), cfg, json, io);
  }

  testing::ProbeFixture fx;
  fakes::FakeGateway gw;
  front::Config cfg;
  std::ostringstream out, err;
};

TEST_F(StatusTest, HumanView) {
  // local_paths is keyed by device. The entry for cfg.device wins over cfg.path, and the number
  // under "x" must not upset the reading.
  gw.Script("GET", WsPath(""),
            {fakes::Answer::WithJson(200, Json{{"id", kWs},
                                               {"name", "前端仓库"},
                                               {"local_paths", {{"cli-devbox.local", "/srv/front"}, {"x", 1}}}})});
  // One full row, then damaged ones: a name with nothing before the " @ ", an entry that is no
  // object, and a blank name.
  ScriptAgents(Json{{"agents",
                     Json::array({Json{{"name", "claude-code @ devbox"},
                                       {"role", "执行"},
                                       {"state", "idle"},
                                       {"runtime", "claude-code"},
                                       {"device", "cli-devbox.local"}},
                                  Json{{"name", " @ lead"}, {"role", ""}, {"device", "desktop-mac"}},
                                  "not an object", Json{{"name", "  "}}})},
                    {"degraded", true},
                    {"gaps", Json::array({"a", "b"})}});
  ASSERT_FALSE(Run(false));
  const std::string s = out.str();
  EXPECT_THAT(s, HasSubstr("── 工作区 ──\n  前端仓库   ws-01234\n  目录     /srv/front\n  网关     " + cfg.api + "\n"));
  // Padding counts screen cells, with a Chinese character as two. The first column is 13 wide: 11
  // for "claude-code" plus 2, so AGENT gets 8 spaces.
  EXPECT_THAT(s, HasSubstr("AGENT        角色  状态  RUNTIME      机器\n"));
  EXPECT_THAT(s, HasSubstr("claude-code  执行  idle  claude-code  devbox\n"));
  // Nothing stands before the " @ ", so the name is kept whole; missing or empty fields become a
  // dash.
  EXPECT_THAT(s, HasSubstr(" @ lead      —     —     —            mac\n"));
  EXPECT_THAT(s, HasSubstr("—            —     —     —            —\n"));
  EXPECT_THAT(s, HasSubstr("\n  ⚠ 这份恢复视图是**降级**的 —— 有一部分没能读全。\n    完整情况：vantrel status --json（看 gaps 那一段）\n"));
  EXPECT_THAT(s, HasSubstr("\n  ⚠ 有 2 处缺口（gaps）—— vantrel status --json 看详情\n"));
  EXPECT_THAT(s, HasSubstr("── 会话接续 ──\n  Runtime   claude-code\n"));
  EXPECT_THAT(s, HasSubstr("  当前状态  尚未开始（下一条命令会开一个新会话）\n"));
  EXPECT_THAT(s, HasSubstr("  落盘位置  " + fx.dir() + "/sessions/"));
  EXPECT_THAT(s, ::testing::EndsWith("\n\n（要完整的机器可读视图：vantrel status --json）\n"));
  // The token must not reach the screen.
  EXPECT_THAT(s, Not(HasSubstr(kToken)));
}

TEST_F(StatusTest, EmptyAgentListAndFallbacks) {
  // A numeric id is shown as blank, a missing name gets a placeholder, and an empty local path
  // falls back to cfg.path.
  gw.Script("GET", WsPath(""), {fakes::Answer::WithJson(200, Json{{"id", 7}, {"local_paths", {{cfg.device, ""}}}})});
  // Both warnings are set here, yet an empty agent list suppresses them.
  ScriptAgents(Json{{"agents", Json::array()}, {"degraded", true}, {"gaps", Json::array({1})}});
  ASSERT_FALSE(Run(false));
  const std::string s = out.str();
  EXPECT_THAT(s, HasSubstr("  （没有名字）   \n  目录     " + cfg.path + "\n"));
  EXPECT_THAT(s, HasSubstr("  这个工作区里还没有恢复出任何 Agent。\n  在项目目录里跑 vantrel run，让执行体来报到。\n\n── 会话接续"));
  EXPECT_THAT(s, Not(HasSubstr("降级")));
  EXPECT_THAT(s, Not(HasSubstr("缺口")));
}

TEST_F(StatusTest, JsonDocument) {
  // Keys are given out of order on purpose: ordered_json keeps the order it parses, so the checks
  // below can see the sorting.
  ScriptAgents(Json{{"zeta", 1}, {"agents", Json::array({Json{{"role", "r"}, {"name", "n"}}})}});
  // A stored session for this workspace, folder and Runtime.
  std::string key = std::string(kWs) + '\0' + cfg.path + '\0' + "claude-code" + '\0';
  // The file name is the first 16 hex digits of the hash. The key must match the one ShowStatus
  // builds, closing NUL included, or the session is not found.
  std::string sessionFile = fx.dir() + "/sessions/" + base::Sha256Hex(key).substr(0, 16);
  testing::ProbeFixture::Write(sessionFile, " sess-1 \n");
  ASSERT_FALSE(Run(true));
  auto doc = Json::parse(out.str());
  EXPECT_EQ(out.str().back(), '\n');
  EXPECT_THAT(out.str(), HasSubstr("\n  \"schema\": \"marrowbay.status/v1\""));
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "workspace", "agents", "session_scope"}));
  // No workspace answer is scripted here, so the name comes from AddWorkspace in SetUp.
  EXPECT_EQ(doc["workspace"]["name"], "前端仓库");
  EXPECT_EQ(doc["agents"].begin().key(), "agents");  // sorted
  EXPECT_EQ(doc["agents"]["agents"][0].begin().key(), "name");
  // Comparing ordered_json objects also compares key order, so this fixes the order of the fields.
  EXPECT_EQ(doc["session_scope"],
            Json::parse(R"({"runtime":"claude-code","supports_resume":true,)"
                        R"("scope":"本工作区 + 本目录 + 本 Runtime + 本员工（换任意一个都是新会话）",)"
                        R"("has_session":true,"state":"已有会话，下一条命令会接着它","path":")" +
                        sessionFile +
                        R"(","cross_device":false,"note":"会话不跨设备：换台机器接着干，Runtime 会开新会话。跨设备的连续性由 Marrowbay 自己的状态层（任务 / Agent / 记忆 / 文件）承担。"})"));
}

TEST_F(StatusTest, RuntimeWithoutResume) {
  // An unknown command is labelled by its first word; scope, path and note are then absent.
  cfg.runtime = "my-own-agent --fast";
  ScriptAgents(Json{{"agents", Json::array()}});
  ASSERT_FALSE(Run(true));
  auto scope = Json::parse(out.str())["session_scope"];
  EXPECT_EQ(scope, Json::parse(R"J({"runtime":"generic(my-own-agent)","supports_resume":false,"has_session":false,)J"
                               R"J("state":"不支持会话接续：每条命令都从新会话开始","cross_device":false})J"));
  out.str("");
  ASSERT_FALSE(Run(false));
  EXPECT_THAT(out.str(), HasSubstr("── 会话接续 ──\n  generic(my-own-agent) 不支持会话接续：每条命令都从新会话开始。\n\n"));
}

TEST_F(StatusTest, GatewayFailurePrintsNothing) {
  // A failure must leave the output empty, not half a view.
  gw.Script("GET", WsPath("/agents"), {fakes::Answer::Error(403, "无权访问")});
  base::Error e = Run(false);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("403"));
  EXPECT_EQ(out.str(), "");

  cfg.token = "wrong";
  out.str("");
  e = Run(true);
  ASSERT_TRUE(e);
  EXPECT_EQ(out.str(), "");
}

// "cli-" is removed before "desktop-", so "cli-desktop-x" loses both but "desktop-cli-x" only the
// first. ".local" goes only at the very end.
TEST(StatusHelpers, MachineLabelAndRuntimeWords) {
  struct Case {
    std::string in, want;
  } cases[] = {{"cli-devbox.local", "devbox"}, {"desktop-mac", "mac"}, {"cli-desktop-x", "x"},
               {"desktop-cli-x", "cli-x"},     {"host.local.lan", "host.local.lan"}, {"—", "—"}};
  for (const auto& c : cases) EXPECT_EQ(MachineLabel(c.in), c.want) << c.in;
  // Runs of spaces and tabs count as one separator, and blank input gives an empty name.
  auto [name, rest] = SplitRuntime("  codex  exec\t--full ");
  EXPECT_EQ(name, "codex");
  EXPECT_EQ(rest, (std::vector<std::string>{"exec", "--full"}));
  EXPECT_EQ(SplitRuntime("   ").first, "");
}

}  // namespace
}  // namespace runtimes
