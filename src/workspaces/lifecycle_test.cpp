/*
 * Runs the workspace commands against a fake gateway and a temporary environment, and compares the
 * printed text, the files left behind and the requests that arrived. The fixture creates a
 * workspace with a real request and writes its archive by hand; Run then calls a command with
 * emptied streams. A base::Error tests true on failure, so ASSERT_FALSE around a call means that
 * it succeeded. Steps within a test build on each other, since archives, configuration and the
 * request log carry over.
 */
#include "workspaces/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "front/config.h"
#include "front/test_env.h"
#include "tests/fakes/gateway/fake_gateway.h"
#include "workspaces/account.h"
#include "workspaces/verbs.h"
#include "tests/support/os_helpers.h"

namespace workspaces {
namespace {

using front::testing::Slurp;
using front::testing::Spit;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() {
    // Fixture marking is off unless a test turns it on, and the device name is fixed because a
    // test compares the X-Device-Id header.
    vt_test::SetEnv("MARROWBAY_FIXTURE", "0");
    vt_test::SetEnv("MARROWBAY_DEVICE", "cli-test");
    EXPECT_FALSE(gw.Start());
    api = gw.base_url();
  }
  // A workspace on the fake gateway, archived on this machine.
  std::string Make(const std::string& name, const std::string& principal_ws = "") {
    // Created like pair does, so that workspaces share an account.
    nlohmann::ordered_json ans;
    // Without a principal the gateway gets no credentials; with one, its id and token tie the new
    // workspace to the same account, which recover needs later.
    std::map<std::string, std::string> headers;
    if (!principal_ws.empty()) {
      auto snap = LoadSnapshot(principal_ws);
      headers = {{"X-Principal-Workspace", principal_ws}, {"Authorization", "Bearer " + Text(*snap, "token")}};
    }
    nlohmann::ordered_json body{{"name", name}, {"local_paths", nlohmann::ordered_json::object()}};
    platform::CancelToken never;
    EXPECT_FALSE(LifecycleCall(never, "POST", api + "/api/workspaces", headers, &body, &ans));
    std::string id = ans["id"];
    // `n` makes each archive a day newer than the one before (2026-12-01, 2026-12-02), so the
    // newest is well defined. The pattern holds for nine workspaces, as a tenth would give day
    // "010".
    Spit(env.root() + "/workspaces/" + id + ".json",
         nlohmann::ordered_json{{"workspace", id}, {"token", ans["access_token"]}, {"api", api}, {"name", name},
                                {"path", "/p/" + name}, {"archived_at", "2026-12-0" + std::to_string(++n) + "T00:00:00Z"}}
             .dump());
    return id;
  }
  base::Error Run(const std::function<base::Error(const front::Words&, front::Io&)>& fn, front::Words w) {
    // Emptied first, so that expectations see the output of the latest command only.
    out.str("");
    err.str("");
    return fn(w, io);
  }
  std::string ArchiveOf(const std::string& id) { return env.root() + "/workspaces/" + id + ".json"; }

  front::testing::TempEnv env;
  fakes::FakeGateway gw;
  std::string api;
  int n = 0;
  std::ostringstream out, err;
  // Initialised from the two streams, which therefore have to be declared before it.
  front::Io io{out, err};
};

TEST_F(LifecycleTest, DetachGuardsTheLastTokenOfAGateway) {
  std::string a = Make("a");
  // The archive's text doubles as the current configuration, so detaching `a` later has to clear
  // that as well.
  Spit(front::ConfigPath(), Slurp(ArchiveOf(a)));
  auto e = Run(RunWorkspaceDetach, {a.substr(0, 8)});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("这是本机在 " + api + " 上最后一把令牌了"));
  EXPECT_THAT(e.message(), HasSubstr("确定要扔：vantrel workspace detach " + a.substr(0, 8) + " --force"));
  EXPECT_TRUE(fs::exists(ArchiveOf(a)));
  // A second workspace on that gateway: allowed, with the recover hint.
  std::string b = Make("b", a);
  // `b` now holds a token for the same gateway, so the count of others is 1 and --force is not
  // needed.
  ASSERT_FALSE(Run(RunWorkspaceDetach, {a.substr(0, 8)}));
  EXPECT_THAT(out.str(), HasSubstr("✓ 这台机器已经忘掉工作区 " + a.substr(0, 8)));
  EXPECT_THAT(out.str(), HasSubstr("要接回来：vantrel workspace recover " + a));
  EXPECT_FALSE(fs::exists(ArchiveOf(a)));
  auto cfg = nlohmann::json::parse(Slurp(front::ConfigPath()));
  EXPECT_FALSE(cfg.contains("workspace"));
  EXPECT_FALSE(cfg.contains("token"));
  // Only the keys tied to the workspace are erased; the gateway address stays.
  EXPECT_EQ(cfg["api"], api);
  // The last one with --force: no token left.
  ASSERT_FALSE(Run(RunWorkspaceDetach, {"-f", b}));
  EXPECT_THAT(out.str(), HasSubstr("⚠️ 本机在 " + api + " 上已经没有任何令牌了，接不回来。"));
  EXPECT_TRUE(gw.Requests().size() == 2u);  // the two creations; detach asks nothing
}

TEST_F(LifecycleTest, ArchiveRestoreDeleteAndRecover) {
  std::string a = Make("first");
  std::string b = Make("second", a);
  // --reason without a value is accepted and sent as an empty string, as the body below shows.
  ASSERT_FALSE(Run([](auto& w, auto& io) { return LifecycleVerb("archive", w, io); }, {b.substr(0, 8), "--reason"}));
  EXPECT_THAT(out.str(), HasSubstr("✓ 工作区 " + b.substr(0, 8) + " 已归档（服务端状态：archived）"));
  auto last = gw.Requests().back();
  EXPECT_EQ(last.path, "/api/workspaces/" + b + "/lifecycle/archive");
  EXPECT_EQ(last.body, R"({"reason":""})");
  EXPECT_EQ(last.Header("X-Device-Id"), "cli-test");
  ASSERT_FALSE(Run([](auto& w, auto& io) { return LifecycleVerb("restore", w, io); }, {b}));
  EXPECT_THAT(out.str(), HasSubstr("已取消归档（服务端状态：active）"));

  // delete needs --yes and sends nothing without it.
  std::size_t before = gw.Requests().size();
  // Six characters are enough as a prefix, and the suggested command repeats those six, not the
  // usual eight.
  auto e = Run([](auto& w, auto& io) { return LifecycleVerb("delete", w, io); }, {b.substr(0, 6)});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("确定：vantrel workspace delete " + b.substr(0, 6) + " --yes"));
  EXPECT_EQ(gw.Requests().size(), before);
  ASSERT_FALSE(Run([](auto& w, auto& io) { return LifecycleVerb("delete", w, io); }, {b, "-y"}));
  EXPECT_THAT(out.str(), HasSubstr("软删，内容还在"));
  // The delete made the token useless, so the archive is removed with it.
  EXPECT_FALSE(fs::exists(ArchiveOf(b)));

  // The account still sees it with --all, and gets it back with a new token.
  ASSERT_FALSE(Run(RunWorkspaceRemote, {"--api", api}));
  EXPECT_THAT(out.str(), HasSubstr("（服务端上的，1 个）"));
  EXPECT_THAT(out.str(), HasSubstr("加 --all 连已删除的一起列"));
  // With deleted workspaces included the count rises from 1 to 2 and the hint disappears. `a`
  // carries the mark for this machine; `b`, whose archive is gone, has blanks there.
  ASSERT_FALSE(Run(RunWorkspaceRemote, {"--include-deleted"}));
  EXPECT_THAT(out.str(), HasSubstr("（服务端上的，2 个）"));
  EXPECT_THAT(out.str(), HasSubstr("本机 " + a.substr(0, 8) + "  first"));
  EXPECT_THAT(out.str(), HasSubstr("   " + b.substr(0, 8) + "  second"));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("加 --all")));
  ASSERT_FALSE(Run(RunWorkspaceRecover, {b}));
  EXPECT_THAT(out.str(), HasSubstr("✓ 工作区 " + b.substr(0, 8) + "（second）已接回这台机器，服务端状态：active"));
  // Recover has written the archive again, with a token and the gateway address.
  auto rec = nlohmann::json::parse(Slurp(ArchiveOf(b)));
  EXPECT_EQ(rec["api"], api);
  EXPECT_FALSE(rec["token"].get<std::string>().empty());
  // `a` was the only workspace still archived here, so it served as the proof of the account.
  EXPECT_EQ(gw.Requests().back().Header("X-Workspace-Id"), a);

  // Recovering the proof workspace itself is refused before any request.
  before = gw.Requests().size();
  // Makes `a` the current workspace, the one that would have to vouch for itself.
  Spit(front::ConfigPath(), Slurp(ArchiveOf(a)));
  e = Run(RunWorkspaceRecover, {a});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("就是这台机器正在用的那个"));
  EXPECT_EQ(gw.Requests().size(), before);
}

TEST_F(LifecycleTest, GatewayRefusalsAndHostileAnswers) {
  std::string a = Make("a");
  std::string b = Make("b", a);
  // Replaces the gateway's normal answer for this route with a 503.
  gw.Script("POST", "/api/workspaces/{ws}/lifecycle/archive", {fakes::Answer::Error(503, "维护中")});
  auto e = Run([](auto& w, auto& io) { return LifecycleVerb("archive", w, io); }, {a});
  ASSERT_TRUE(e);
  // Compared in full: the status and the gateway's raw body reach the user, with nothing added
  // after them.
  EXPECT_EQ(e.message(), R"(网关拒绝（HTTP 503）：{"error":"维护中"})");
  // A recover answer for another workspace id is not stored (the newest
  // archive, b, proves the account).
  gw.Script("POST", "/api/account/workspaces/{id}/recover",
            {fakes::Answer::WithJson(200, {{"access_token", "tok"}, {"workspace", {{"workspace_uuid", "../x"}}}})});
  std::string before = Slurp(ArchiveOf(a));
  e = Run(RunWorkspaceRecover, {a});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("不是要的"));
  EXPECT_EQ(Slurp(ArchiveOf(a)), before);
  EXPECT_EQ(gw.Requests().back().Header("X-Workspace-Id"), b);
  // "../x" joined to the archive directory would land here, one level up, so both this place and
  // the old archive of `a` are checked.
  EXPECT_FALSE(fs::exists(env.root() + "/x.json"));
  // A non-JSON answer, an id that cannot be a path element.
  gw.Script("GET", "/api/account/workspaces", {fakes::Answer::Status(200, "<html>")});
  // Status 200 is not enough; the body has to parse as JSON.
  EXPECT_TRUE(Run(RunWorkspaceRemote, {}));
  // Refused for its form, as the message about the workspace id shows.
  e = Run(RunWorkspaceRecover, {"../etc"});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("工作区 ID"));
  // A gateway that is not there.
  fakes::FakeGateway gone;
  // Starting and stopping a second gateway gives a well-formed address that nobody answers on. No
  // archive holds a token for it, so the expected message is about the token and not about the
  // connection.
  ASSERT_FALSE(gone.Start());
  std::string dead = gone.base_url();
  gone.Stop();
  e = Run(RunWorkspaceRemote, {"--api", dead});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("没有 " + dead + " 的任何工作区令牌"));
}

TEST_F(LifecycleTest, FixtureStampOnServer) {
  std::string a = Make("a");
  auto snap = LoadSnapshot(a);
  platform::CancelToken never;
  // Not a fixture: nothing is sent.
  std::size_t before = gw.Requests().size();
  // The constructor set MARROWBAY_FIXTURE to "0", which leaves the origin empty.
  ASSERT_FALSE(StampFixtureOnServer(never, api, a, Text(*snap, "token"), io));
  EXPECT_EQ(gw.Requests().size(), before);
  struct Case {
    const char* ttl;
    const char* body;
  } cases[] = {{"0", R"({"origin":"fixture_env","run_id":"r1"})"},
               {"-5", R"({"origin":"fixture_env","run_id":"r1"})"},
               {"3600x", R"({"origin":"fixture_env","run_id":"r1"})"},
               {"3600", R"({"origin":"fixture_env","run_id":"r1","ttl_seconds":3600})"}};
  vt_test::SetEnv("MARROWBAY_FIXTURE", "1");
  // The blanks around the id are trimmed before sending, hence "r1" in the expected bodies.
  vt_test::SetEnv("MARROWBAY_TEST_RUN_ID", " r1 ");
  // A lifetime that is zero, negative or not purely digits is dropped without an error, and the
  // stamp is still sent; only "3600" reaches the gateway as a number.
  for (const auto& c : cases) {
    vt_test::SetEnv("MARROWBAY_FIXTURE_TTL_SECONDS", c.ttl);
    out.str("");
    // The added slash must not double in the URL, or the gateway's route would not match.
    ASSERT_FALSE(StampFixtureOnServer(never, api + "/", a, Text(*snap, "token"), io));
    EXPECT_EQ(gw.Requests().back().body, c.body);
    EXPECT_THAT(out.str(), HasSubstr("（服务端已登记为测试夹具：fixture_env，"));
  }
  vt_test::UnsetEnv("MARROWBAY_FIXTURE_TTL_SECONDS");
  // A wrong token shows that the gateway's refusal is kept inside the longer explanation.
  auto e = StampFixtureOnServer(never, api, a, "wrong", io);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("但**服务端没记下来**：网关拒绝（HTTP 401）"));
}

}  // namespace
}  // namespace workspaces
