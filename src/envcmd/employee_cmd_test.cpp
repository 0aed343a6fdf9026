/*
 * Runs the employee environment words through RunEmployeeEnvWord against a scripted gateway and
 * checks what comes back: printed tables, JSON documents, error messages and posted bodies. A test
 * first queues the gateway's answers, then calls Run, then reads the shared output stream or the
 * recorded requests. The order matters, because Run empties the output stream and because a
 * command that reads the employee list needs its answer queued beforehand.
 */
#include "envcmd/employee_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "envcmd/test_gateway.h"

namespace envcmd {
namespace {

using ::testing::HasSubstr;
using base::Json;

struct Employee : ::testing::Test, testing::GatewayWorkspace {
  std::ostringstream out, err;
  front::Io io{out, err};
  platform::CancelToken ctx;

  void SetUp() override { ASSERT_FALSE(StartGateway()); }
  void List(const Json& employees, int times = 1) {
    // Queues the same 200 answer `times` times, one for each command in the test that will read
    // the employee list.
    gw.Script("GET", "/api/workspaces/ws1/employees",
              std::vector<fakes::Answer>(static_cast<std::size_t>(times),
                                         fakes::Answer::WithJson(200, Json{{"employees", employees}})));
  }
  // Empties `out` first, so a test sees the text of its latest command alone; `err` keeps growing.
  // An empty optional becomes an error here, so ASSERT_FALSE(Run(...)) also proves that the word
  // was recognised.
  base::Error Run(std::vector<std::string> words) {
    out.str("");
    auto e = RunEmployeeEnvWord(ctx, cfg, words, io);
    return e ? *e : base::Error::New("not an environment word");
  }
  std::string LastBody(const std::string& path) {
    std::string body;
    // Later matches overwrite earlier ones, so the last POST to the path wins. The result is empty
    // when nothing was posted there.
    for (const auto& r : gw.Requests()) {
      if (r.method == "POST" && r.path == path) body = r.body;
    }
    return body;
  }
};

TEST_F(Employee, ReadinessTablesAndDocument) {
  // Each value sets up one case: a reason of 53 characters that is too long for its column, a
  // percentage of -1, a key the document does not know, and no missing_optional or env_items at
  // all.
  Json readiness = {{"state", "DEGRADED"},
                    {"state_why", std::string(53, 'x')},
                    {"env_percent", -1},
                    {"checks_passed", 6},
                    {"checks_total", 8},
                    {"surprise", "dropped"},
                    {"reasons", Json::array({{{"check", "environment_ready"}, {"ok", false}, {"unknown", true},
                                              {"detail", "没探测过"}, {"next", "跑 env report"}, {"owner", "user"}},
                                             {{"check", "perms"}, {"ok", true}, {"detail", "齐"}, {"next", "无"}}})},
                    {"missing_required", Json::array({{{"tool", "go"}, {"category", "B_DEVELOPMENT"},
                                                       {"next_step", "env bootstrap go"}, {"why_needed", "编译"}}})},
                    {"unverified_skills", Json::array({{{"why", "还没跑过验收；；  "}}})}};
  List(Json::array({{{"id", "e1"}, {"name", "小王"}, {"template", {{"id", "dev"}, {"name", "开发"}}}, {"readiness", readiness}},
                    {{"id", "e2"}, {"name", "小李"}, {"readiness", nullptr}, {"readiness_error", "   "}}}),
       2);
  ASSERT_FALSE(Run({"ready"}));
  // The -1 prints as not known, 6 and 8 join as 6/8, and the 53 x's are cut to 51 plus the
  // ellipsis, 52 characters in all.
  EXPECT_THAT(out.str(), ::testing::ContainsRegex("小王 +开发 +DEGRADED +不知道 +6/8 +x{51}…\n"));
  // The second employee's readiness_error is all blanks, so the row shows the general text and
  // dashes instead of an empty reason.
  EXPECT_THAT(out.str(), ::testing::ContainsRegex("小李 +（算不出） +— +— +—\n"));
  EXPECT_THAT(out.str(), HasSubstr("\n── 小王（）· DEGRADED ─────────────────\n"));
  // The check has ok false and unknown true, and unknown wins: the mark is a question mark. The
  // next step and its owner follow on a second line.
  EXPECT_THAT(out.str(), HasSubstr("   ? environment_ready    没探测过\n       → 跑 env report（归 user）\n"));
  EXPECT_THAT(out.str(), HasSubstr("   ✓ perms                齐\n"));
  EXPECT_THAT(out.str(), HasSubstr("   ⛔ 缺 go             [B_DEVELOPMENT] env bootstrap go\n      为什么要它：编译\n"));
  // The trailing blanks and one of the two closing semicolons are gone from the printed reason.
  EXPECT_THAT(out.str(), HasSubstr("   ★ 还没跑过验收；\n"));
  EXPECT_EQ(out.str().find("小李（"), std::string::npos) << "no detail block without readiness";

  ASSERT_FALSE(Run({"readiness", "--templates", "--json"}));
  auto doc = base::ParseJson(out.str());
  ASSERT_TRUE(doc.ok()) << out.str();
  EXPECT_EQ((*doc)["categories"].size(), 8u);
  EXPECT_FALSE((*doc)["templates"].empty());
  // The document is built from known members: the extra key is dropped and an absent
  // missing_optional stays absent, while env_items, also not given, reads as null.
  const Json& r = (*doc)["employees"][0]["readiness"];
  EXPECT_FALSE(r.contains("surprise"));
  EXPECT_FALSE(r.contains("missing_optional"));
  EXPECT_TRUE(r["env_items"].is_null());
  EXPECT_TRUE((*doc)["employees"][1]["readiness"].is_null());

  // No employee: two lines; with --templates the catalogue follows.
  List(Json::array(), 2);
  ASSERT_FALSE(Run({"env"}));
  EXPECT_THAT(out.str(), ::testing::MatchesRegex("这个工作区里还没有 AI 员工。\n雇一个：.* employee create\n"));
  ASSERT_FALSE(Run({"env", "--templates"}));
  EXPECT_THAT(out.str(), HasSubstr("── 还能雇哪几个（模板 · 与是否已雇无关）"));
}

TEST_F(Employee, AcceptResolvesAndRecords) {
  // Both names contain the word for researcher, so that word is ambiguous; "B" fits one name, and
  // "a1" is an exact id.
  Json two = Json::array({{{"id", "a1"}, {"name", "研究员A"}}, {{"id", "b1"}, {"name", "研究员B"}}});
  base::Error e = Run({"accept", "研究员"});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("缺 --test"));
  List(two);
  e = Run({"accept", "研究员", "--test", "t1"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "\"研究员\" 对上了好几个：[研究员A 研究员B] —— 说全名或用 id");
  List(two);
  gw.Script("POST", "/api/workspaces/ws1/employees/b1/acceptance", {fakes::Answer::WithJson(200, Json::object())});
  // The empty --evidence value does not reach the posted array, --by-name ann makes the judge
  // human/ann, and --fail turns passed to false.
  ASSERT_FALSE(Run({"accept", "B", "--test", "t1", "--evidence", "", "--evidence", "ok", "--by-name", "ann", "--fail"}));
  EXPECT_THAT(out.str(), HasSubstr("已记下：t1 · 没过（判定人 human/ann）\n   证据： ok\n"));
  auto body = base::ParseJson(LastBody("/api/workspaces/ws1/employees/b1/acceptance"));
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["evidence"], Json::array({"ok"}));
  EXPECT_EQ((*body)["passed"], false);
  List(two);
  // The id resolves, so the failure comes from the POST itself and carries the prefix for
  // recording.
  gw.Script("POST", "/api/workspaces/ws1/employees/a1/acceptance", {fakes::Answer::Error(500, "down")});
  e = Run({"accept", "a1", "--test", "t1"});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("记验收失败："));
}

TEST_F(Employee, RuntimeArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A lone comma gives --only a value that holds no names, which has its own message, apart from
  // --only with nothing after it.
  const std::vector<Case> cases = {
      {{"dev", "--only", ","}, "--only 至少要给一家。"},
      {{"dev", "--only"}, "--only 后面要跟至少一家 Runtime"},
      {{"dev", "-x"}, "未知参数 \"-x\"\n用法: "},
      {{"dev", "kim"}, "只能给一个员工名字（已经给了 \"dev\"，又来一个 \"kim\"）"},
      {{"dev"}, "没有要改的东西。\n用法: "},
      {{"dev", "--any", "--only", "claude"}, "--any 和 --only 是相反的两件事"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"runtime"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    base::Error e = Run(words);
    ASSERT_TRUE(e) << c.error;
    EXPECT_THAT(e.message(), HasSubstr(c.error));
  }
  // This has to run before the successful command below, which does send requests.
  EXPECT_TRUE(gw.Requests().empty()) << "argument errors reach no gateway";
  List(Json::array({{{"id", "d1"}, {"name", "Dev"}}}));
  gw.Script("POST", "/api/workspaces/ws1/employees/d1/runtime",
            {fakes::Answer::WithJson(200, {{"name", "Dev"}, {"preferred_runtime", ""}, {"eligible_runtimes", Json::array()}})});
  // "dev" finds "Dev", so case does not matter. The later --no-prefer overrides --prefer claude
  // and posts an empty string, and --any posts an empty array, which is printed as no restriction.
  ASSERT_FALSE(Run({"runtime", "dev", "--prefer", "claude", "--no-prefer", "--any"}));
  EXPECT_EQ(LastBody("/api/workspaces/ws1/employees/d1/runtime"), R"({"eligible_runtimes":[],"preferred_runtime":""})");
  EXPECT_THAT(out.str(), HasSubstr("Dev 的 Runtime 设置已更新。\n  偏好      没有（调度器自己挑）\n  允许哪几家  不约束"));
}

TEST_F(Employee, SkillView) {
  List(Json::array({{{"id", "d1"}, {"name", "Dev"}}}), 2);
  Json view = {{"employee_name", "Dev"}, {"skill_name", "后端"}, {"skill_version", "v2"}, {"skill_status", "ok"},
               {"sufficient_capabilities", 1}, {"total_capabilities", 2},
               {"capabilities", Json::array({{{"capability", "go_build"}, {"status", "ok"}}})},
               {"required_artifacts", Json::array({"diff", "log"})}, {"human_review", true}};
  gw.Script("GET", "/api/workspaces/ws1/employees/d1/skill", {fakes::Answer::WithJson(200, view), fakes::Answer::WithJson(200, view)});
  ASSERT_FALSE(Run({"skill", "dev"}));
  // The view has no time of last verification, and that absence is printed as no device having
  // reported yet.
  EXPECT_THAT(out.str(), HasSubstr("Dev（—）\n  技能      后端 v2\n  状态      ok（够条件的能力 1/2）\n  上次验证  从来没有设备上报过"));
  EXPECT_THAT(out.str(), ::testing::ContainsRegex("    go_build +ok +—\n"));
  EXPECT_THAT(out.str(), HasSubstr("  交付必须有  diff / log\n  交付前要人复核\n"));
  // The JSON form gives back the gateway's view unchanged, and the surplus word "extra" causes no
  // error.
  ASSERT_FALSE(Run({"skill", "--json", "dev", "extra"}));
  EXPECT_EQ(base::ParseJson(out.str()).value(), view);
  // Called directly because Run would turn the empty optional into an error. The empty optional
  // says that "list" is not one of these words.
  EXPECT_FALSE(RunEmployeeEnvWord(ctx, cfg, {"list"}, io).has_value());
}

}  // namespace
}  // namespace envcmd
