/*
 * Runs `employee` commands through RunEmployee against a fake gateway and compares the printed
 * text, the error messages and the request bodies. The fixture seeds one role template and two
 * employees, one with nearly every field filled and one nearly bare, so the same output code is
 * seen with and without its data. A test runs a command and then calls Take(), which hands over
 * what was printed since the last call, so a forgotten Take() would mix two outputs. A derived
 * fixture also sends a machine's environment report, without which an acceptance run waits instead
 * of queueing.
 */
#include "workcmds/employee_cmd.h"

#include <thread>

#include "src/workcmds/test_util.h"

namespace workcmds {
namespace {

using testing::Json;

// Both sources answer with nothing, so the expected text cannot depend on the computer the tests
// run on.
LiveSources NoMachine() {
  return LiveSources{[] { return std::vector<provision::EnvStatus>{}; },
                     [] { return std::map<std::string, workforce::RuntimeState>{}; }};
}

class EmployeeCmd : public testing::CmdTest {
 protected:
  base::Error Run(front::Words words) { return RunEmployee(C(), words, NoMachine()); }
  // Kept out of SetUp because ListAndTheGatewaysDocument needs to see the empty workspace first
  // and seeds halfway through.
  void SeedTeam() {
    // The two acceptance tests here are what the run without `--test` counts as 2 further down;
    // t-test is the one asked for by id.
    Add("agent_templates", {{"id", "developer"},
                            {"name", "AI 全栈工程师"},
                            {"role", "工程师"},
                            {"default_permissions", {{"read", true}, {"write", true}}},
                            {"acceptance_tests", Json::array({{{"id", "t-build"}, {"text", "构建一次"}},
                                                              {{"id", "t-test"}, {"text", "跑测试"}}})}});
    // Values sit on the edges of the formatting: 125 seconds prints as 2 whole minutes, and a task
    // of 41 characters is one too long for the list, which shows 39 of them and an ellipsis. There
    // is no device_permissions field at all, which `show` reports as unreadable rather than as
    // everything switched off.
    Add("employees", {{"id", "e1"},
                      {"name", "小张"},
                      {"template", {{"id", "developer"}, {"name", "AI 全栈工程师"}, {"role", "工程师"},
                                    {"default_permissions", {{"read", true}, {"write", true}}}}},
                      {"status", "active"},
                      {"device_id", "cli-desktop-box.local"},
                      {"device_alive", false},
                      {"device_seconds_ago", 125},
                      {"device_current_task", std::string(41, 'k')},
                      {"done_today_on_device", 3},
                      {"data_hints", Json::array({"repo", "wiki"})},
                      {"readiness", {{"ok", true}}}});
    // The counterpart of e1: a task of exactly 40 characters stays uncut, the missing template and
    // machine print as dashes, and an empty device_permissions object means every tier is off.
    Add("employees", {{"id", "e2"}, {"name", "Ann"}, {"status", "idle"}, {"device_current_task", std::string(40, 'q')},
                      {"device_permissions", Json::object()}});
  }
};

TEST_F(EmployeeCmd, ListAndTheGatewaysDocument) {
  // No words at all means `list`.
  ASSERT_FALSE(Run({}));
  EXPECT_EQ(Take(), "这个工作区里还没有 AI 员工。\n雇一个：vantrel employee create\n");
  ASSERT_FALSE(Run({"list", "--json"}));
  EXPECT_EQ(Take(), "{\n  \"employees\": []\n}\n");
  SeedTeam();
  // Extra words after `list` are ignored, and the next run shows that `--json` is still found
  // behind one.
  ASSERT_FALSE(Run({"list", "anything"}));
  EXPECT_EQ(Take(), "NAME  ROLE           STATUS  MACHINE  CURRENT TASK\n小张  AI 全栈工程师  active  box      " +
                        std::string(39, 'k') + "…\nAnn   —              idle    —        " + std::string(40, 'q') + "\n");
  ASSERT_FALSE(Run({"list", "x", "--json"}));
  Json doc = Json::parse(Take());
  EXPECT_EQ(doc["employees"][0]["readiness"], Json({{"ok", true}}));
  // Sorted keys would put "data_hints" first, so this fails if the document passes through a
  // container that reorders them.
  EXPECT_EQ(doc["employees"][0].begin().key(), "id");  // the gateway's key order

  // The values as the gateway wrote them: numbers, escapes, repeated keys;
  // a byte that is not UTF-8 comes out as the text \xff.
  gw.Script("GET", "/api/workspaces/{ws}/employees",
            {fakes::Answer::Status(200, "{\"employees\":[{\"id\":\"e9\",\"name\":\"坏\xff字\",\"rate\":1.50,"
                                        "\"n\":12345678901234567890123,\"esc\":\"\\u00e9\\/\",\"k\":1,\"k\":2,"
                                        "\"readiness\":{}}]}"),
             fakes::Answer::Status(200, "not json")});
  // The number with 23 digits fits no 64-bit integer and a double would round it, so the expected
  // output can only come from indenting the original text, not from parsing and writing values
  // again.
  ASSERT_FALSE(Run({"list", "--json"}));
  EXPECT_EQ(Take(),
            "{\n  \"employees\": [\n    {\n      \"id\": \"e9\",\n      \"name\": \"坏\\\\xff字\",\n"
            "      \"rate\": 1.50,\n      \"n\": 12345678901234567890123,\n      \"esc\": \"\\u00e9\\/\",\n"
            "      \"k\": 1,\n      \"k\": 2,\n      \"readiness\": {}\n    }\n  ]\n}\n");
  // Takes the second scripted answer. A body that is not JSON is passed on with a line end and is
  // no error.
  ASSERT_FALSE(Run({"list", "--json"}));
  EXPECT_EQ(Take(), "not json\n");
}

TEST_F(EmployeeCmd, ShowOneEmployee) {
  SeedTeam();
  // Unlike the list, `show` prints the task of 41 characters in full, and the machine's raw id
  // appears beside its short label.
  ASSERT_FALSE(Run({"show", "小张"}));
  EXPECT_EQ(Take(), "小张\n  角色      AI 全栈工程师（工程师）\n  状态      active\n  干活的机器 box\n"
                    "  心跳      过期，最后一次 2 分钟前\n  它那台机器正在跑  " +
                        std::string(41, 'k') +
                        "\n  那台机器今天完成  3\n  权限（建议 vs 实际）\n    建议  read write\n"
                        "    实际  读不到（那台机器还没有权限记录，不等于各档全关）\n  创建时记的数据来源  repo / wiki\n"
                        "  id        e1\n  设备原始 id  cli-desktop-box.local\n");
  // The lower-case name finds "Ann", so the lookup ignores case. A missing count of finished tasks
  // prints as 0.
  ASSERT_FALSE(Run({"show", "ann"}));
  EXPECT_EQ(Take(), "Ann\n  角色      —（—）\n  状态      idle\n  干活的机器 —\n  心跳      —（还没绑机器）\n"
                    "  它那台机器正在跑  " + std::string(40, 'q') +
                        "\n  那台机器今天完成  0\n  权限（建议 vs 实际）\n    建议  —\n    实际  （各档都关着）\n  id        e2\n");
  EXPECT_EQ(Run({"show"}).message(), "用法: vantrel employee show <名字或 id>");
  // An unknown name is answered with the names that do exist, so the user can correct it without
  // another command.
  EXPECT_EQ(Run({"show", "老王"}).message(), "没有叫 \"老王\" 的 AI 员工。现有：小张 / Ann");
  EXPECT_EQ(Run({"fire", "x"}).message(),
            "未知的 employee 子命令 \"fire\"（list / show / create / skill / runtime / evidence / readiness / "
            "acceptance run / accept）");
  EXPECT_EQ(Run({"readiness"}).kind(), "not_built");
}

TEST_F(EmployeeCmd, CreateListsTemplatesOrHires) {
  SeedTeam();
  // Without `--name` nobody is hired: the templates and the usage are printed and no POST leaves
  // the client.
  ASSERT_FALSE(Run({"create", "--template", "developer"}));
  EXPECT_EQ(Take(), "可选的角色：\n  ID         NAME           ROLE    建议权限\n  developer  AI 全栈工程师  工程师  read write\n\n"
                    "用法: vantrel employee create --template <id> --name <名字> [--device <机器>]\n"
                    "不带 --device 也能建：先雇人、之后再绑机器是常见顺序。\n");
  EXPECT_EQ(AllPosts(), 0u);
  // A trailing `--device` with no value counts as not given: the request body below holds no
  // device field, and the text reminds the user to bind a machine.
  ASSERT_FALSE(Run({"create", "--name", "小王", "--template", "developer", "--device"}));
  EXPECT_EQ(Take(), "雇好了：小王（AI 全栈工程师）\n还没绑机器——绑之前它做不了任何事：vantrel employee create --device "
                    "<机器>，或在手机上绑。\n提醒：雇人不发放权限。能不能写文件由那台机器上的权限决定，且要在那台机器上确认一次。\n");
  EXPECT_EQ(RequestsTo("POST", "/employees").at(0).body, R"({"name":"小王","template_id":"developer"})");
  base::Error err = Run({"create", "--name", "x", "--template", "nope"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("没有这个角色模板：nope"), std::string::npos);
}

TEST_F(EmployeeCmd, AcceptanceRunQueuesTests) {
  SeedTeam();
  // rfind with position 0 can match only at the start, so this and the similar checks test a
  // prefix and leave the rest of the message free.
  EXPECT_EQ(Run({"acceptance", "go", "小张"}).message().rfind("用法: vantrel employee acceptance run <员工名或 id>", 0), 0u);
  // Not bound to a machine: refused at once.
  Add("employees", {{"id", "e3"}, {"name", "Bo"}, {"template", {{"id", "developer"}}}});
  base::Error err = Run({"acceptance", "run", "Bo"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("验收入队失败：员工还没绑机器", 0), 0u) << err.message();
  EXPECT_EQ(Take(), "");

  // The machine has not reported its probe: the command waits and an
  // interrupt ends the wait at once.
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The `--test` without a value is not refused; the command goes on to the wait, as the line it
  // prints shows.
  err = Run({"acceptance", "run", "小张", "--test"});
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would end the whole process.
  stop.join();
  ASSERT_TRUE(err);
  // Far below the 90 s the wait would last on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(Take(), "等那台机器（box）的执行体上报环境探测… 它跑着就会自动上报\n");
  EXPECT_EQ(RequestsTo("POST", "/acceptance/run").at(0).body, "{}");
}

class EmployeeReported : public EmployeeCmd {
 protected:
  // The report has to count for e1's machine, so cfg.device takes that machine's id for this one
  // request and goes back to the test device afterwards. An empty tool list is enough: the wait
  // ends because a report exists, whatever it found.
  void SetUp() override {
    EmployeeCmd::SetUp();
    SeedTeam();
    auto url = client->Url("/env/report");
    ASSERT_TRUE(url.ok());
    Json report{{"tools", Json::array()}};
    std::string ignored;
    cfg.device = "cli-desktop-box.local";
    ASSERT_FALSE(client->Do(gateway::Ctx{ctx, std::nullopt}, "POST", *url, &report, &ignored));
    cfg.device = gateway::testing::kDevice;
  }
};

TEST_F(EmployeeReported, AcceptanceRunOneOrAll) {
  // The spaces around the id are trimmed, as the body {"test_id":"t-test"} below shows.
  ASSERT_FALSE(Run({"acceptance", "run", "小张", "--test", " t-test "}));
  std::string said = Take();
  EXPECT_NE(said.find("小张：已入队 1 条验收任务，绑定的机器 box 接走后真跑\n"), std::string::npos) << said;
  EXPECT_NE(said.find("  t-test                   跑测试\n"), std::string::npos) << said;
  EXPECT_EQ(RequestsTo("POST", "/acceptance/run").at(0).body, R"({"test_id":"t-test"})");
  // With no test id both tests of the template are queued, including t-test, which was already
  // queued by the run above.
  ASSERT_FALSE(Run({"acceptance", "run", "e1"}));
  EXPECT_NE(Take().find("已入队 2 条验收任务"), std::string::npos);
  // Two answer shapes the command must accept: one bare task object, whose id is cut to its first
  // eight characters ("solo-task-1" to "solo-tas"), and a task list, here empty, which is reported
  // as nothing left to run and not as an error.
  gw.Script("POST", "/api/workspaces/{ws}/employees/e1/acceptance/run",
            {fakes::Answer::WithJson(200, Json{{"id", "solo-task-1"}, {"acceptance_test_id", "t1"}, {"text", "一条"}}),
             fakes::Answer::WithJson(200, Json{{"tasks", Json::array()}})});
  ASSERT_FALSE(Run({"acceptance", "run", "e1"}));
  EXPECT_NE(Take().find("  solo-tas  t1"), std::string::npos);
  ASSERT_FALSE(Run({"acceptance", "run", "e1"}));
  EXPECT_EQ(Take(), "小张：清单上没有待跑的验收（已经全过，或这个岗位没有验收题）\n");
}

TEST_F(EmployeeCmd, EvidenceReport) {
  EXPECT_EQ(Run({"evidence"}).message(), "用法: vantrel employee evidence <role>");
  // The word right after `evidence` is taken as the role even when it looks like a flag; `--json`
  // has to follow the role, as in the later run.
  EXPECT_EQ(Run({"evidence", "--json", "ai_developer"}).message(), "角色 \"--json\" 名下没有注册任何 Skill");
  ASSERT_FALSE(Run({"evidence", "ai_developer"}));
  std::string text = Take();
  EXPECT_EQ(text.rfind("Employee : ai_developer\n\nSkill    : developer.android@", 0), 0u) << text;
  EXPECT_NE(text.find("  需要的 validator：[build_check test_check diff_exists]\n    build_check            ✓ 可用\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("（领域）\n"), std::string::npos);
  ASSERT_FALSE(Run({"evidence", "ai_developer", "--json"}));
  Json doc = Json::parse(Take());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // An ASSERT, since begin() + 9 would run past the end of a shorter list. Keys after the ninth
  // are not checked for order.
  ASSERT_GE(keys.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 9),
            (std::vector<std::string>{"employee_role", "skill_id", "skill_name", "skill_version", "resolution_status",
                                      "capabilities", "required_artifacts", "required_validators",
                                      "validators_available"}));
  EXPECT_EQ(doc["skill_id"], "developer.android");
  EXPECT_EQ(doc["validators_available"]["test_check"], true);
  EXPECT_TRUE(doc.contains("blocking"));  // nothing granted, nothing installed
}

}  // namespace
}  // namespace workcmds
