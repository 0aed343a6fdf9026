/*
 * Runs the whole `pair` command against a fake gateway and checks what it prints, writes and
 * sends. The PairFlow fixture replaces each outside dependency of RunPair through PairEnv: gateway
 * search, terminal test, input, management line and granting. Tests set the fixture's fields, call
 * Pair, then read the captured output, config.json, the recorded grants and the gateway's request
 * log.
 */
#include "workspaces/pair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "front/config.h"
#include "front/test_env.h"
#include "tests/fakes/gateway/fake_gateway.h"
#include "workspaces/share_link.h"
#include "tests/support/os_helpers.h"

namespace workspaces {
namespace {

using front::testing::Slurp;
using front::testing::Spit;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

TEST(PairMenu, EntriesAndChoices) {
  auto menu = PairGrantTiers();
  ASSERT_EQ(menu.size(), 6u);
  EXPECT_EQ(menu[1].human, "读文件 + 写入文件");
  EXPECT_EQ(menu[5].keys.back(), "sysops");
  // None of these is exactly one menu number, so each gives entry 3. That includes "2a", which
  // must not be read as 2; the padded " 3 " gets the same result either way.
  for (const char* in : {"", "0", "7", "x", "2a", " 3 "}) EXPECT_EQ(GrantChoiceFor(in), "read,write,exec") << in;
  EXPECT_EQ(GrantChoiceFor("6"), "read,write,exec,web,push,sysops");
  EXPECT_EQ(GrantChoiceFor("1"), "read");
}

// One test may call Pair several times: config.json, the search counter and the recorded grants
// carry over between calls, while the captured output does not.
class PairFlow : public ::testing::Test {
 protected:
  PairFlow() {
    vt_test::SetEnv("MARROWBAY_FIXTURE", "0");
    // Pins the device name, which the tests expect in the pairing link and in the creation
    // request.
    vt_test::SetEnv("MARROWBAY_DEVICE", "cli-test");
    EXPECT_FALSE(gw.Start());
    project = env.dir() + "/shop";
    fs::create_directories(project);
    penv.find_gateway = [this](const platform::CancelToken&, std::ostream&) -> base::Result<std::string> {
      ++searches;
      return gw.base_url();
    };
    // Read through the fixture at call time, so a test can switch tty after construction.
    penv.stdin_is_tty = [this] { return tty; };
    penv.in = &in;
    penv.management_line = [](std::ostream& o) { o << "Management: test\n"; };
    // Records the tiers and the workspace of the configuration it is given, and always succeeds.
    penv.grant_perms = [this](const platform::CancelToken&, const front::Config& cfg,
                              const std::vector<std::string>& keys, front::Io&) {
      granted = keys;
      granted_ws = cfg.ws;
      return base::Error();
    };
  }
  base::Error Pair(front::PairArgs a) {
    if (a.path.empty()) a.path = project;
    if (a.name.empty()) a.name = "shop";
    // Cleared on each run, so that the checks see only the latest command's text.
    out.str("");
    err.str("");
    return RunPair(never, a, io, penv);
  }
  front::testing::TempEnv env;
  fakes::FakeGateway gw;
  std::string project;
  PairEnv penv;
  bool tty = false;
  int searches = 0;
  std::istringstream in;
  std::vector<std::string> granted;
  std::string granted_ws;
  platform::CancelToken never;
  std::ostringstream out, err;
  // Holds references to out and err, so it has to be declared after them.
  front::Io io{out, err};
};

TEST_F(PairFlow, WithoutTerminalGrantsNothingAndShowsTheLink) {
  // tty is still false here, so no menu is shown and no tier is chosen.
  ASSERT_FALSE(Pair({}));
  EXPECT_EQ(searches, 1);
  auto cfg = nlohmann::json::parse(Slurp(front::ConfigPath()));
  std::string ws = cfg["workspace"], tok = cfg["token"];
  EXPECT_EQ(cfg["api"], gw.base_url());
  EXPECT_EQ(cfg["path"], project);
  std::string link = PairingLink(gw.base_url(), ws, tok, "cli-test");
  std::string s = out.str();
  EXPECT_THAT(s, HasSubstr("  这台机器当前是只读的（非交互环境，没有询问）。\n  要让 Agent 能改文件：vantrel grant read write\n"));
  // The code follows, drawn without styling into a stream that is no terminal.
  EXPECT_THAT(s, HasSubstr("\n  用 Marrowbay App 扫这个码：\n\n  " + std::string(25, ' ')));
  EXPECT_EQ(s.find('\x1b'), std::string::npos);
  EXPECT_THAT(s, HasSubstr("\n  扫不了就手工粘这条：\n  " + link + "\n\n"));
  EXPECT_THAT(s, Not(HasSubstr("✓ 这台机器")));
  EXPECT_THAT(s, HasSubstr("      vantrel run\n\n  （想让它常驻、登录自起：vantrel daemon install）\n\n"
                           "Management: test\n"));
  EXPECT_TRUE(granted.empty());
  // The creation request as the gateway saw it.
  auto req = gw.Requests().front();
  EXPECT_EQ(req.path, "/api/workspaces");
  // Compared as raw text, so the order of the keys counts too. The folder is filed under the
  // device name, because each device has its own path for the workspace.
  EXPECT_EQ(req.body, R"({"local_paths":{"cli-test":")" + project + R"("},"name":"shop"})");
}

TEST_F(PairFlow, GrantsFromMenuOrFlag) {
  tty = true;
  // Menu entry 2 stands for the tiers up to and including the second: read and write.
  in.str("2\n");
  ASSERT_FALSE(Pair({}));
  EXPECT_EQ(granted, (std::vector<std::string>{"read", "write"}));
  EXPECT_THAT(out.str(), HasSubstr("    1  只读                能看能想，不改文件\n"));
  EXPECT_THAT(out.str(), HasSubstr("  选一个 [1/2/3/4/5/6]，回车＝3："));
  EXPECT_THAT(out.str(), HasSubstr("  ✓ 这台机器：读文件 + 写入文件\n    要加档：vantrel grant <档名>（可选 read / write / exec / web / push / sysops）——\n"));
  // A second pair archives the first workspace and proves the account with it.
  std::string first = nlohmann::json::parse(Slurp(front::ConfigPath()))["workspace"];
  front::PairArgs a;
  // The extra slashes check that a given address is cleaned before use.
  a.api = gw.base_url() + "//";
  // Separated by a space and in reverse menu order: both tiers must be found and the order kept,
  // in the grant and in the printed line.
  a.grants = {"write read"};
  ASSERT_FALSE(Pair(a));
  EXPECT_EQ(searches, 1);  // a given address is not probed
  EXPECT_EQ(granted, (std::vector<std::string>{"write", "read"}));
  EXPECT_THAT(out.str(), HasSubstr("  ✓ 这台机器：写入文件 + 读文件\n"));
  EXPECT_THAT(out.str(), HasSubstr("上一个工作区 " + first.substr(0, 8) + " 已存档"));
  // The newest request must name the workspace of the first run, not the one just created.
  EXPECT_EQ(gw.Requests().back().Header("X-Principal-Workspace"), first);
  // A single comma grants nothing and says nothing about tiers.
  granted.clear();
  a.grants = {","};
  ASSERT_FALSE(Pair(a));
  EXPECT_TRUE(granted.empty());
  EXPECT_THAT(out.str(), Not(HasSubstr("✓ 这台机器")));
  // A refused grant is a warning with the command to run by hand.
  penv.grant_perms = nullptr;
  a.grants = {"exec"};
  ASSERT_FALSE(Pair(a));
  EXPECT_THAT(out.str(), HasSubstr("  ⚠️ 权限没能设置：这个版本还没有 grant（权限层未接入）\n     手工补一条：vantrel grant exec\n"));
}

TEST_F(PairFlow, CreationFailuresWriteNothing) {
  // The 500 answer checks the cut of long bodies. Its body is 2 spaces and 2000 "e"; the first 512
  // bytes hold the 2 spaces and 510 "e", and trimming leaves 510. The loop below therefore looks
  // for 510 in the message and rejects a run of 511.
  struct Case {
    fakes::Answer answer;
    std::string error;
  } cases[] = {
      {fakes::Answer::WithJson(201, {{"id", "x"}, {"access_token", ""}}), "网关没给出工作区 id 或令牌"},
      {fakes::Answer::WithJson(201, {{"id", "../../x"}, {"access_token", "t"}}), "网关给的工作区 ID"},
      {fakes::Answer::Status(201, "<html>"), "网关的响应看不懂："},
      {fakes::Answer::WithJson(201, nlohmann::ordered_json::array()), "网关的响应看不懂："},
      {fakes::Answer::Status(500, "  " + std::string(2000, 'e')), "网关拒绝建工作区（HTTP 500）：" + std::string(510, 'e')},
  };
  for (const auto& c : cases) {
    gw.Script("POST", "/api/workspaces", {c.answer});
    auto e = Pair({});
    ASSERT_TRUE(e);
    EXPECT_THAT(e.message(), HasSubstr(c.error));
    EXPECT_EQ(e.message().find(std::string(511, 'e')), std::string::npos);
    // Checked in each round, so a half-finished pairing would show up at the answer that caused
    // it.
    EXPECT_FALSE(fs::exists(front::ConfigPath()));
  }
  front::PairArgs a;
  // Stopped first, so the address is well formed but nobody listens on it: the failure is one of
  // connection and not of status.
  gw.Stop();
  a.api = gw.base_url();
  auto e = Pair(a);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("连不上网关 " + gw.base_url() + "："));
}

}  // namespace
}  // namespace workspaces
