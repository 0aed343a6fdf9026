/*
 * Drives AutoPrep against a scripted gateway, with probes and installs replaced by fakes and a
 * clock the tests move by hand. Go is the one tool the fakes call installable, so the plans come
 * down to it and their key is predictable. The tests follow one AutoPrep through several passes,
 * because what it remembers between them decides what the next one does. A separate table checks
 * how install results turn into outcomes.
 */
#include "envcmd/auto_prep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "envcmd/test_gateway.h"

namespace envcmd {
namespace {

using ::testing::HasSubstr;

struct Prep : ::testing::Test, testing::GatewayWorkspace {
  std::ostringstream out;
  // Tick reads this through Services(), so a test must move it by ten seconds or the next pass
  // returns at once.
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  // One entry for each bootstrapAll call, including those where the gate refused, so its size
  // counts attempts and not successes.
  std::vector<std::vector<std::string>> installs;
  std::unique_ptr<gateway::Client> client;

  void SetUp() override {
    ASSERT_FALSE(StartGateway());
    cfg.device = "Dev-1";  // the list's device ids are matched in any letter case
    gateway::ClientOptions opts;
    opts.out = &out;
    client = std::make_unique<gateway::Client>(cfg, opts);
  }
  AutoPrepServices Services() {
    AutoPrepServices s;
    s.probeAll = [] { return std::vector<provision::EnvStatus>{}; };
    s.probe = [](std::string_view t) {
      provision::EnvStatus st;
      st.Name = std::string(t);
      // Every other tool is ready, and the employees' template is unknown, so go can enter the
      // plan only as a base toolchain.
      st.State = t == "go" ? provision::kEnvBootstrappableUserspace : provision::kEnvReady;
      return st;
    };
    s.bootstrapAll = [this](const std::vector<provision::EnvironmentRequirement>& reqs, const provision::InstallGate& gate) {
      std::vector<std::string> names;
      std::vector<provision::BootstrapResult> res;
      for (const auto& r : reqs) {
        names.push_back(r.Name);
        provision::BootstrapResult b;
        b.Name = r.Name;
        provision::InstallAction a{r.Name, provision::kMethodManaged, "https://go.dev/dl/x", true, "userspace", false, ""};
        // The gate passed in is the real one built from the granted tiers. Its refusal lands in
        // Err, which OutcomeFor then turns into a permission request.
        if (auto e = gate(a)) b.Err = e;
        else b.Success = true;
        res.push_back(b);
      }
      installs.push_back(names);
      return res;
    };
    s.bootstrap = [](std::string_view n, const provision::InstallGate&) {
      provision::BootstrapResult b;
      b.Name = std::string(n);
      return b;
    };
    s.now = [this] { return clock; };
    s.platform = "linux";
    return s;
  }
  // The second row belongs to another device and must be filtered out. Go stays in
  // missing_required whatever the state is, so the state alone decides whether the employee counts
  // as lacking. The reasons are empty, so a first report is due only because none was sent yet.
  void Employees(const std::string& readinessState, int times) {
    base::Json row = {{"id", "e1"}, {"name", "小王"}, {"device_id", "dev-1"}, {"template", {{"id", "nosuch"}}},
                      {"readiness", {{"state", readinessState}, {"reasons", base::Json::array()},
                                     {"missing_required", base::Json::array({{{"tool", "go"}}})}}}};
    base::Json other = {{"id", "e2"}, {"name", "别人"}, {"device_id", "dev-2"}};
    std::vector<fakes::Answer> a(static_cast<std::size_t>(times),
                                 fakes::Answer::WithJson(200, {{"employees", base::Json::array({row, other})}}));
    gw.Script("GET", "/api/workspaces/ws1/employees", a);
  }
  int Posts(const std::string& path) {
    int n = 0;
    for (const auto& r : gw.Requests()) n += r.method == "POST" && r.path == path;
    return n;
  }
};

TEST_F(Prep, ReportsFirstThenFixesOnceBehindTheGrants) {
  AutoPrep prep(Services());
  platform::CancelToken ctx;
  Employees("READY_WITH_GAPS", 10);
  // Go is already lacking here, yet the first pass only reports and installs nothing.
  prep.Tick(ctx, *client, cfg, out);
  EXPECT_EQ(out.str(), "  ◦ 自动准备：已探测本机环境并上报（员工卡上的「不知道」会变成真值）\n");
  EXPECT_EQ(Posts("/api/workspaces/ws1/env/report"), 1);
  out.str("");
  prep.Tick(ctx, *client, cfg, out);  // within 10 s: nothing
  EXPECT_EQ(out.str(), "");

  // No tier granted: the run is recorded with a permission outcome.
  clock += std::chrono::seconds(10);
  gw.Script("GET", "/api/workspaces/ws1/env/provision", {fakes::Answer::WithJson(200, {{"record", nullptr}})});
  // Two answers, one for the "fixing" record and one for the "done" record.
  gw.Script("POST", "/api/workspaces/ws1/env/provision", {fakes::Answer::Status(200, "{}"), fakes::Answer::Status(200, "{}")});
  prep.Tick(ctx, *client, cfg, out);
  EXPECT_THAT(out.str(), HasSubstr("  🔧 自动准备：小王 缺环境 [go]，开始补齐（不用你做任何事）\n"));
  EXPECT_THAT(out.str(), HasSubstr("    ⏸ go：MarrowBay 能自动装，但这台设备还没批 exec（执行脚本 / 命令） + web（访问互联网）\n"));
  std::vector<base::Json> records;
  for (const auto& r : gw.Requests()) {
    if (r.method == "POST" && r.path == "/api/workspaces/ws1/env/provision") records.push_back(base::ParseJson(r.body).value());
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["phase"], "fixing");
  // The key spells out the tiers not granted; the grant further down changes it and so opens the
  // way to a second run.
  EXPECT_EQ(records[0]["plan_key"], "go|exec=0,web=0");
  EXPECT_FALSE(records[0].contains("items"));
  EXPECT_EQ(records[1]["phase"], "done");
  EXPECT_EQ(records[1]["items"][0]["result"], "needs_permission");
  EXPECT_EQ(records[1]["items"][0]["missing_perms"], base::Json::array({"exec", "web"}));

  // The same key is not run again.
  out.str("");
  clock += std::chrono::seconds(10);
  // The key remembered from the finished run stops this pass before it prints or installs
  // anything.
  prep.Tick(ctx, *client, cfg, out);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(installs.size(), 1u);

  // Granted exec and web: a new key, and this time the install runs.
  gw.Grant("ws1", "Dev-1", {"exec", "web"});
  clock += std::chrono::seconds(10);
  gw.Script("GET", "/api/workspaces/ws1/env/provision", {fakes::Answer::WithJson(200, {{"record", nullptr}})});
  gw.Script("POST", "/api/workspaces/ws1/env/provision", {fakes::Answer::Status(200, "{}"), fakes::Answer::Status(200, "{}")});
  prep.Tick(ctx, *client, cfg, out);
  // The brackets are empty because the fake result has no Why.
  EXPECT_THAT(out.str(), HasSubstr("    ✓ go：已经自动装好（）\n"));
  EXPECT_EQ(installs.size(), 2u);
}

// A provisioning record whose answer is lost is posted once: the run is not
// recorded twice, and the loss is said.
TEST_F(Prep, AProvisionRecordIsPostedOnce) {
  AutoPrep prep(Services());
  platform::CancelToken ctx;
  Employees("READY_WITH_GAPS", 10);
  prep.Tick(ctx, *client, cfg, out);  // the first report
  clock += std::chrono::seconds(10);
  // A second answer is ready that would succeed, so a resend would go through and raise the count
  // to two. A count of one therefore shows that the post was not repeated.
  gw.Script("POST", "/api/workspaces/ws1/env/provision", {fakes::Answer::DropAnswer(), fakes::Answer::Status(200, "{}")});
  out.str("");
  prep.Tick(ctx, *client, cfg, out);
  EXPECT_EQ(Posts("/api/workspaces/ws1/env/provision"), 1);
  EXPECT_THAT(out.str(), HasSubstr("写不进「正在补」记录"));
}

TEST_F(Prep, QuietCasesAndARecordedRun) {
  AutoPrep prep(Services());
  platform::CancelToken ctx;
  // A failed list read is one line.
  gw.Script("GET", "/api/workspaces/ws1/employees", {fakes::Answer::Error(403, "nope")});
  prep.Tick(ctx, *client, cfg, out);
  EXPECT_THAT(out.str(), HasSubstr("  ⚠️ 自动准备：读不到员工名单（"));
  // An employee that is being fixed is not lacking.
  out.str("");
  Employees("FIXING", 2);
  clock += std::chrono::seconds(10);
  prep.Tick(ctx, *client, cfg, out);  // the first report
  out.str("");
  clock += std::chrono::seconds(10);
  // The evidence has been sent by now, so the silence comes from the "FIXING" state and not from a
  // pending report.
  prep.Tick(ctx, *client, cfg, out);
  EXPECT_EQ(out.str(), "");
  // The gateway already holds "done" for this key (after a restart).
  Employees("READY_WITH_GAPS", 1);
  // The stored key must equal the one Tick builds from go and the ungranted tiers; with any other
  // key the install would run.
  gw.Script("GET", "/api/workspaces/ws1/env/provision",
            {fakes::Answer::WithJson(200, {{"record", {{"phase", "done"}, {"plan_key", "go|exec=0,web=0"}}}})});
  clock += std::chrono::seconds(10);
  prep.Tick(ctx, *client, cfg, out);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(installs.empty());
}

TEST(PrepOutcome, Table) {
  vocab::GrantedTiers none;
  provision::BootstrapResult ok, unverified, skipped, failed, nothing;
  ok.Success = true;
  ok.Why = "装到 ENV_READY";
  unverified.Unverified = true;
  // Err is set as well, so this row fails if the error is checked before the unverified mark.
  unverified.Err = base::Error::New("x");
  skipped.SkippedSystem = true;
  // The state word is replaced inside the sentence and the rest stays, which is why the expected
  // text ends in a second "了" after a space.
  skipped.Why = "BLOCKED_ENVIRONMENT 了";
  failed.Err = base::Error::New("boom");
  struct Case {
    bool found;
    provision::BootstrapResult r;
    vocab::GrantedTiers granted;
    std::string result, owner, detail;
  };
  // With every tier granted, a failed install cannot be put down to a missing permission, so the
  // error text itself must show.
  vocab::GrantedTiers all = {{"exec", true}, {"web", true}, {"sysops", true}};
  const std::vector<Case> cases = {
      {false, ok, none, "failed", "marrowbay", "计划里要装它，但动手那一刻探测结果变了，这一轮没处理到"},
      {true, ok, none, "installed", "nobody", "已经自动装好（装到 已就绪）"},
      {true, unverified, all, "failed", "marrowbay", "安装命令跑完了，但重新探测还是找不到它"},
      {true, skipped, none, "needs_user", "user", "这个平台上没有无人值守的安装路径：这台机器上装不了 了"},
      {true, failed, all, "failed", "user", "自动安装失败：boom"},
      {true, nothing, all, "unfixable", "user", "没有自动安装路径"},
  };
  for (const auto& c : cases) {
    base::Json o = OutcomeFor("git", c.found, c.r, c.granted);
    EXPECT_EQ(o["result"], c.result) << o;
    EXPECT_EQ(o["owner"], c.owner) << o;
    EXPECT_EQ(o["detail"], c.detail) << o;
    // No row here reaches the permission outcome; the gateway test above covers it.
    EXPECT_EQ(o.contains("missing_perms"), false);
  }
}

}  // namespace
}  // namespace envcmd
