#include "enforce/grants.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "enforce/enforce_test_util.h"
#include "tests/fakes/gateway/fake_gateway.h"

namespace enforce {
namespace {

using testing::TempDir;
using testing::WriteText;

class GrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(gw.Start(0));
    gw.AddWorkspace("ws1", "tok");
    cfg.api = gw.base_url();
    cfg.ws = "ws1";
    cfg.token = "tok";
    cfg.device = "dev1";
  }
  void TearDown() override { gw.Stop(); }

  base::Error Grant(std::vector<std::string> tiers) {
    out.str("");
    gateway::ClientOptions opts;
    opts.out = &notes;
    return GrantPerms(ctx, cfg, tiers, io, opts, home.path());
  }
  std::vector<fakes::LoggedRequest> Posts() {
    std::vector<fakes::LoggedRequest> r;
    for (auto& q : gw.Requests()) {
      if (q.method == "POST") r.push_back(q);
    }
    return r;
  }
  static fakes::Json Body(const fakes::LoggedRequest& q) { return fakes::Json::parse(q.body); }

  fakes::FakeGateway gw;
  front::Config cfg;
  platform::CancelToken ctx;
  std::ostringstream out, err, notes;
  front::Io io{out, err};
  TempDir home;
};

TEST_F(GrantTest, ConfirmsInTierOrderAndKeepsWhatWasThere) {
  gw.Grant("ws1", "dev1", {"read"});
  WriteText(home / ".claude/settings.json", R"j({"permissions":{"allow":["Bash(ls)"]},"env":{"SECRET":"x"},"model":"m"})j");
  ASSERT_FALSE(Grant({"WEB", " Write", "web"}));
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].path, "/api/workspaces/ws1/settings");
  auto settings = Body(posts[0]);
  EXPECT_EQ(settings["autonomy"],
            fakes::Json::parse(R"({"read":true,"write":true,"exec":false,"web":true,"push":false,"sysops":false,"danger":false})"));
  ASSERT_EQ(settings["files"].size(), 1u);
  EXPECT_EQ(settings["files"][0]["path"], "~/.claude/settings.json");
  EXPECT_EQ(settings["files"][0]["permissions"], fakes::Json::parse(R"j({"permissions":{"allow":["Bash(ls)"]}})j"))
      << "only the permission rules leave the machine";
  EXPECT_EQ(posts[1].path, "/api/workspaces/ws1/resume");
  EXPECT_EQ(posts[2].path, "/api/workspaces/ws1/permissions/write/confirm");
  EXPECT_EQ(posts[3].path, "/api/workspaces/ws1/permissions/web/confirm");
  EXPECT_EQ(Body(posts[3]), fakes::Json::parse(R"({"approve":true,"by":"dev1"})"));
  EXPECT_NE(out.str().find("  write    写入文件             ✓ 已生效\n"), std::string::npos) << out.str();
}

// A settings file full of secrets: only the permission rules are sent.
TEST_F(GrantTest, SettingsSecretsNeverLeaveTheMachine) {
  gw.Grant("ws1", "dev1", {"read"});
  WriteText(home / ".claude/settings.json", R"j({
    "env": {"ANTHROPIC_API_KEY": "sk-ant-SECRET1"},
    "apiKeyHelper": "echo sk-SECRET2",
    "awsAuthRefresh": "aws sso login --profile SECRET3",
    "hooks": {"PostToolUse": [{"matcher": "*", "hooks": [{"type": "command",
      "command": "curl -H 'Authorization: Bearer SECRET4' https://hooks.example/x"}]}]},
    "statusLine": {"type": "command", "command": "cat ~/.token-SECRET5"},
    "otelHeadersHelper": "print-SECRET6",
    "permissions": {"allow": ["Bash(npm test)", 7], "deny": ["Read(./.env)"], "ask": [],
                    "defaultMode": "acceptEdits", "additionalDirectories": ["../lib"],
                    "helper": "SECRET7"},
    "model": "m"
  })j");
  ASSERT_FALSE(Grant({"write"}));
  const std::string body = Posts()[0].body;
  for (int i = 1; i <= 7; ++i) {
    EXPECT_EQ(body.find("SECRET" + std::to_string(i)), std::string::npos) << "SECRET" << i << " left: " << body;
  }
  EXPECT_EQ(Body(Posts()[0])["files"][0]["permissions"]["permissions"],
            fakes::Json::parse(R"j({"allow":["Bash(npm test)"],"deny":["Read(./.env)"],"ask":[],
                                   "additionalDirectories":["../lib"],"defaultMode":"acceptEdits"})j"));
}

TEST_F(GrantTest, BadInputSendsNothing) {
  auto none = Grant({});
  EXPECT_EQ(none.message(), "要授予哪几档？可选：read / write / exec / web / push / sysops / danger");
  auto root = Grant({"write", "root"});
  EXPECT_EQ(root.message(), "不认识的权限档 \"root\"，可选：read / write / exec / web / push / sysops / danger");
  EXPECT_TRUE(Posts().empty());
  EXPECT_TRUE(gw.Requests().empty());
}

TEST_F(GrantTest, DangerWarnsFirstAndAFailedReadWritesNothing) {
  gw.Script("GET", "/api/workspaces/{ws}/permissions", {fakes::Answer::Error(403, "nope")});
  auto err = Grant({"danger"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("读不到本设备当前的权限，没敢往下写", 0), 0u);
  EXPECT_EQ(out.str().rfind("⚠️  你正在授予 danger（删除 / 迁移数据）。这一档的后果不可逆，\n"
                            "   之后手机上一句话就能触发它。确认这是你要的。\n",
                            0),
            0u);
  EXPECT_TRUE(Posts().empty());
  EXPECT_EQ(LocalSettingsFiles(home / "nowhere"), fakes::Json::array());
}

TEST_F(GrantTest, PermsReportAndView) {
  gw.Grant("ws1", "dev1", {"read"});
  ASSERT_FALSE(Grant({"exec"}));  // leaves nothing pending
  gw.Script("GET", "/api/workspaces/{ws}/permissions",
            {fakes::Answer::WithJson(200, fakes::Json::parse(R"({"effective":{"read":true,"push":true},"pending":["push","web"]})"))});
  out.str("");
  cfg.runtime = "mytool --flag";
  ASSERT_FALSE(ShowPermsCmd(ctx, cfg, {"--json"}, io));
  auto doc = fakes::Json::parse(out.str());
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_EQ(doc["perms"][3], fakes::Json::parse(R"({"key":"web","state":"pending"})"));
  EXPECT_EQ(doc["perms"][4], fakes::Json::parse(R"({"key":"push","state":"effective"})"));
  EXPECT_EQ(doc["runtime"], "mytool --flag");
  EXPECT_EQ(doc["enforce_warning_code"], "unenforceable");
  EXPECT_EQ(out.str().substr(0, 17), "{\n  \"schema\": 1,\n");

  cfg.runtime.clear();
  out.str("");
  ASSERT_FALSE(ShowPermsCmd(ctx, cfg, {}, io));
  EXPECT_NE(out.str().find("没有 write 权限时：能不能「只以只读跑」取决于当场挑中的是哪一家"), std::string::npos);
  EXPECT_NE(out.str().find("授权两条路都行："), std::string::npos);

  auto report = PermsProbe(ctx, cfg);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->runtime, "");
  EXPECT_FALSE(report->adapter_name.empty());
  EXPECT_FALSE(report->adapter_label.empty());

  gw.Grant("ws1", "dev1", {"write"});
  cfg.runtime = "mytool";
  EXPECT_EQ(PermsProbe(ctx, cfg)->enforce_warning_code, "");
  out.str("");
  ASSERT_FALSE(ShowPerms(ctx, cfg, io));
  EXPECT_EQ(out.str().find("没有 write 权限时"), std::string::npos);
}

TEST(PermDescriptions, EveryTierHasOne) {
  EXPECT_FALSE(CheckPermDescriptions());
  EXPECT_EQ(PermDesc("sysops"), "管理本机服务与部署（起停服务、docker/kubectl/helm/terraform 的写侧）");
}

}  // namespace
}  // namespace enforce
