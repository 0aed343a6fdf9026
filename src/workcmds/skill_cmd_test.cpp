/*
 * Checks the `skill`, `acceptance`, `capability` and `memory` commands by the text they print, the
 * errors they return and the requests they send. The skill cases go through a fixture that
 * supplies the command word and a bare machine, so what they expect does not hang on the tools of
 * the host. Tasks are seeded before a command looks them up, and output is taken after a run so
 * the next check sees just its own text. Views and plain plans must post nothing; a materialized
 * plan is the case that posts, against scripted answers. The registry and memory cases run without
 * the fixture.
 */
#include "workcmds/skill_cmd.h"

#include <filesystem>

#include "runtimes/adapter.h"
#include "runtimes/registry.h"
#include "tests/support/os_helpers.h"
#include "src/workcmds/test_util.h"
#include "workforce/memory_files.h"
#include "workforce/memory_store.h"

namespace workcmds {
namespace {

using testing::Json;

// No tool installed, no Runtime found: what a bare machine gives.
LiveSources Bare() {
  return LiveSources{[] { return std::vector<provision::EnvStatus>{}; },
                     [] { return std::map<std::string, workforce::RuntimeState>{}; }};
}

class SkillCmd : public testing::CmdTest {
 protected:
  // Takes the words after `skill` and puts the command word back in front, because RunSkill
  // expects the words from the command word on. Skill({}) therefore runs plain `skill`.
  base::Error Skill(front::Words words) {
    words.insert(words.begin(), "skill");
    return RunSkill(C(), words, Bare());
  }
};

TEST(SkillRegistryLoad, EvidenceFollowsTheAdapters) {
  auto reg = LoadSkillRegistry();
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  // The list test below counts on the same number: twelve skills there make twelve rows under the
  // header. A new built-in skill changes both.
  EXPECT_EQ(reg->List().size(), 12u);
  auto emu = reg->EvidenceOf("emulator");
  EXPECT_EQ(emu.EvidenceLevel, "yes");
  EXPECT_EQ(emu.EvidenceRef, "adb devices + am start -W（COLD 860ms）");
  // Each Runtime capability is "yes" exactly when some adapter declares it,
  // and lists those kinds in registry order.
  for (const std::string cap : {"execute", "session", "diff", "approval", "logs"}) {
    std::vector<std::string> kinds;
    for (const auto& row : *runtimes::RuntimeRegistry()) {
      // The expectation is rebuilt from the adapters themselves, so a changed capability matrix
      // needs no edit here. The count check comes before the indexing, since operator[] would
      // insert an empty entry for a capability the adapter does not name.
      auto caps = runtimes::AdapterFor(row.Kind, row.Kind)->Capabilities();
      if (caps.count(cap) && caps[cap].level == runtimes::CapLevel::kYes) kinds.push_back(row.Kind);
    }
    auto ev = reg->EvidenceOf(cap);
    // Vector equality also compares order, so the kinds must come out in the order of the registry
    // rows.
    EXPECT_EQ(ev.RuntimeCompatibility, kinds) << cap;
    // No adapter at "yes" gives "unknown" rather than a "no": a missing proof is not a proof that
    // it cannot work.
    EXPECT_EQ(ev.EvidenceLevel, kinds.empty() ? "unknown" : "yes") << cap;
    if (kinds.empty()) {
      EXPECT_EQ(ev.Why, "没有任何一家 Runtime 在这条能力上给到 yes —— 没验过，不是做不到");
    }
  }
}

TEST_F(SkillCmd, ListShowEvidenceAndUsage) {
  // Without a subcommand the output must equal that of `list`, byte for byte.
  ASSERT_FALSE(Skill({}));
  std::string list = Take();
  ASSERT_FALSE(Skill({"list"}));
  EXPECT_EQ(Take(), list);
  // rfind with position 0 can match at the start alone, so this is a prefix test. It pins the
  // column widths of the header too.
  EXPECT_EQ(list.rfind("SKILL                      VERSION   EMPLOYEE ROLES                 STATUS\n", 0), 0u) << list;
  EXPECT_NE(list.find("\ndeveloper.android          "), std::string::npos);
  // Thirteen line ends: one header and twelve skills.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 13);

  ASSERT_FALSE(Skill({"evidence", "developer.android"}));
  std::string ev = Take();
  EXPECT_NE(ev.find("\n  领域能力（不挑 Runtime，只验证据）：\n  android            yes             aapt dump badging"),
            std::string::npos)
      << ev;
  ASSERT_FALSE(Skill({"show", "developer.android"}));
  EXPECT_EQ(Json::parse(Take())["skill_id"], "developer.android");

  // Each row pairs the words with the whole message. The last one ends on `--employee` with no
  // value after it, which must give the usage instead of reading past the words.
  const std::pair<front::Words, std::string> refused[] = {
      {{"show"}, "用法：vantrel skill show <skill>"},
      {{"evidence"}, "用法：vantrel skill evidence <skill>"},
      {{"resolve"}, "用法：vantrel skill resolve --employee <role> [--task <id>] [--skill <id>]"},
      {{"explain", "--employee", "ai_nobody"}, "角色 \"ai_nobody\" 名下没有注册任何 Skill"},
      {{"delivery", "--task", "1", "--employee"}, "用法：vantrel skill delivery --task <id> --employee <role> [--skill <id>]"},
  };
  for (const auto& [words, want] : refused) {
    base::Error err = Skill(words);
    ASSERT_TRUE(err) << words[0];
    EXPECT_EQ(err.message(), want);
  }
  base::Error err = Skill({"frob"});
  ASSERT_TRUE(err);
  // The unknown word is quoted back first, then the full usage follows; the next check pins its
  // last line.
  EXPECT_EQ(err.message().rfind("未知子命令 \"frob\"\n用法：\n  vantrel skill list\n  vantrel skill show", 0), 0u);
  EXPECT_TRUE(err.message().ends_with(" skill delivery --task <id> --employee <role>"));
}

TEST_F(SkillCmd, CapabilityViews) {
  std::ostringstream o;
  // An unknown capability is not an error. The view still prints a full record, with "unknown" as
  // its level and a dash in the fields that have no value.
  ASSERT_FALSE(RunCapability(o, {"capability", "evidence", "teleport"}));
  EXPECT_EQ(o.str(),
            "Capability     : teleport\nEvidence Level : unknown\n够不够开跑     : false（只有 yes 够）\n"
            "凭什么         : Registry 里没有这条能力的任何证据 —— 没验过，不是做不到\n出处           : —\n"
            "验于代码版本   : —\n验于哪个二进制 : —\n在哪几家成立   : —\nvalidator 背书 : —\n");
  std::ostringstream e;
  ASSERT_FALSE(RunCapability(e, {"capability", "explain", "teleport"}));
  // For a capability no adapter lists, `explain` ends right after the heading of the tier table,
  // with no rows below it.
  EXPECT_TRUE(e.str().ends_with("validator 背书 : —\n\n各家 Runtime 在这条能力上的档位（取自已有能力矩阵，不是另一份表）：\n"));
  std::ostringstream x;
  ASSERT_FALSE(RunCapability(x, {"capability", "explain", "execute"}));
  EXPECT_NE(x.str().find("\n  claude           "), std::string::npos) << x.str();
  // A missing name and an unknown subcommand are told apart: the first asks for a capability, the
  // second prints the usage. Just the messages are compared, so the text left in the stream does
  // not matter.
  EXPECT_EQ(RunCapability(x, {"capability", "evidence"}).message(), "要指定一个 capability，例如 execute / stream / permission");
  EXPECT_EQ(RunCapability(x, {"capability", "list"}).message(),
            "用法：\n  vantrel capability explain <capability>\n  vantrel capability evidence <capability>");
}

TEST_F(SkillCmd, DeliveryFindsTheTaskAndJudgesIt) {
  SeedTask({{"id", "t-100-a"}, {"text", "x"}, {"status", "done"}, {"files_touched", true}, {"summary", "好了"}});
  SeedTask({{"id", "t-100-b"}, {"text", "y"}});
  // "t-100" begins both seeded ids and equals neither, so the command must refuse rather than pick
  // one.
  base::Error err = Skill({"delivery", "--employee", "ai_developer", "--task", "t-100"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "任务 id \"t-100\" 对上了不止一条，请给出完整 id");
  // With a task whose id is exactly "t-100", the same words now succeed: a full match wins over
  // the two longer ids that share the prefix. Its failed status is what the BLOCKED verdict below
  // rests on.
  SeedTask({{"id", "t-100"}, {"text", "z"}, {"status", "failed"}});
  ASSERT_FALSE(Skill({"delivery", "--employee", "ai_developer", "--task", "t-100"}));
  std::string said = Take();
  EXPECT_EQ(said.rfind("Task     : t-100\nEmployee : ai_developer / developer.android@", 0), 0u) << said;
  EXPECT_NE(said.find("State    : BLOCKED"), std::string::npos) << said;
  EXPECT_TRUE(said.ends_with("\n⚠️ 只有 DELIVERED 算交付。Agent 自报完成只产生候选。\n"));

  // Nothing matches: the typed id stays, with no task facts.
  ASSERT_FALSE(Skill({"delivery", "--task", "nope", "--employee", "ai_developer", "--skill", "developer.fullstack"}));
  EXPECT_EQ(Take().rfind("Task     : nope\nEmployee : ai_developer / developer.fullstack@", 0), 0u);
  // Judging a delivery reads and reports; nothing so far in this test may have posted.
  EXPECT_EQ(AllPosts(), 0u);

  // acceptance show takes ai_developer unless --employee names a role.
  err = RunAcceptanceShow(C(), {"acceptance", "show", "42", "--employee"}, Bare());
  // An `--employee` with no role after it is refused with the usage of `skill delivery`, not
  // replaced by the default role.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "用法：vantrel skill delivery --task <id> --employee <role> [--skill <id>]");
  ASSERT_FALSE(RunAcceptanceShow(C(), {"acceptance", "show", "t-100-a"}, Bare()));
  EXPECT_NE(Take().find("Employee : ai_developer / "), std::string::npos);
  EXPECT_EQ(RunAcceptanceShow(C(), {"acceptance", "list"}, Bare()).message(),
            "用法：vantrel acceptance show <task_id> [--employee <role>]");
}

TEST_F(SkillCmd, PlanArgumentsAndGraphs) {
  // Argument errors, matched by the start of the message. In the `2=1` row the `--after` stands
  // before the second `--assign`, so id 2 does not exist yet: ids count the assignments read so
  // far, and order on the command line matters.
  const std::pair<front::Words, std::string> refused[] = {
      {{"plan"}, "用法：vantrel skill plan --goal"},
      {{"plan", "--goal", "  "}, "用法：vantrel skill plan --goal"},
      {{"plan", "--goal", "g", "--frob"}, "不认识的参数 \"--frob\"\n用法："},
      {{"plan", "--goal", "g", "--ws", "w1"}, "不认识的参数 \"--ws\""},
      {{"plan", "--goal", "g", "--assign", "noequals"}, "--assign 要写成 <role>=<这一条要做的事>，收到 \"noequals\""},
      {{"plan", "--goal", "g", "--synthesis", " =x"}, "--synthesis 要写成 <role>=<这一条要做的事>，收到 \" =x\""},
      {{"plan", "--goal", "g", "--assign", "ai_developer=a", "--after", "2=1", "--assign", "ai_developer=b"},
       "--after \"2=1\"：前面没有 id 为 \"2\" 的 --assign"},
      {{"plan", "--goal", "g", "--assign", "ai_developer=a", "--after", "1= "}, "--after 要写成 <分工id>=<它要等的分工id,…>"},
      {{"plan", "--goal", "g", "--assign", "ai_developer=a", "--after", "=1"}, "--after 要写成"},
  };
  for (const auto& [words, want] : refused) {
    base::Error err = Skill(words);
    ASSERT_TRUE(err) << words.size();
    EXPECT_EQ(err.message().rfind(want, 0), 0u) << err.message();
  }
  // Cycles, a self-cycle, duplicate texts and roles no skill serves are the
  // planner's errors; nothing is sent.
  const front::Words bad_plans[] = {
      {"plan", "--goal", "g", "--assign", "ai_developer=a", "--after", "1=1"},
      {"plan", "--goal", "g", "--assign", "ai_developer=a", "--assign", "ai_developer=b", "--assign", "ai_developer=c",
       "--after", "1=3", "--after", "2=1", "--after", "3=2"},
      {"plan", "--goal", "g", "--assign", "ai_developer=同一件事", "--assign", "ai_developer= 同一件事 "},
      {"plan", "--goal", "g", "--assign", "ai_developer=a", "--after", "1=9"},
      {"plan", "--goal", "g", "--assign", "ai_astronaut=fly"},
  };
  // In the three-way case 1 waits for 3, 3 for 2 and 2 for 1. The two equal texts differ in outer
  // spaces alone, and `1=9` waits for an id that was not assigned. Just the presence of an error
  // is required, not its wording.
  for (const auto& words : bad_plans) EXPECT_TRUE(Skill(words)) << words.back();
  // The role refused above is accepted once `--allow-unassigned` is given, and the closing line
  // says that nothing was queued.
  ASSERT_FALSE(Skill({"plan", "--goal", "g", "--assign", "ai_astronaut=fly", "--allow-unassigned"}));
  EXPECT_TRUE(Take().ends_with("（只画了图，没有排队。要真的建出任务加 --materialize）\n"));
  // An empty `--hire` value is accepted, and `--after 2=1` is valid here because both assignments
  // come before it.
  ASSERT_FALSE(Skill({"plan", "--goal", "登录", "--hire", "", "--assign", "ai_developer=实现", "--assign",
                      "ai_developer=审查", "--after", "2=1"}));
  EXPECT_NE(Take().find("实现"), std::string::npos);
  EXPECT_EQ(AllPosts(), 0u);
}

TEST_F(SkillCmd, PlanWithTenThousandAssignments) {
  front::Words words = {"plan", "--goal", "大活"};
  for (int i = 0; i < 10000; ++i) {
    words.push_back("--assign");
    words.push_back("ai_developer=第 " + std::to_string(i) + " 件");
  }
  base::Error err = Skill(words);
  // Either outcome passes: a refusal that says why, or a graph that still holds the last item,
  // number 9999. A silently shortened graph fails.
  if (err) {
    EXPECT_FALSE(err.message().empty());
  } else {
    EXPECT_NE(Take().find("第 9999 件"), std::string::npos);
  }
  EXPECT_EQ(AllPosts(), 0u);
}

TEST_F(SkillCmd, Materialize) {
  // Two answers, used in order: one queued command for the first materialize and an empty list for
  // the second.
  gw.Script("POST", "/api/workspaces/{ws}/workflows",
            {fakes::Answer::WithJson(201, Json{{"plan", {{"goal", "g"}, {"nodes", Json::array()}}},
                                               {"commands", Json::array({{{"id", "0123456789ab"},
                                                                          {"node_id", "n1"},
                                                                          {"employee_role", "ai_developer"},
                                                                          {"text", "做\n这件"},
                                                                          {"depends_on", Json::array({"fedcba9876"})},
                                                                          {"status", "pending"}}})}}),
             fakes::Answer::WithJson(201, Json{{"plan", {{"goal", "g"}}}, {"commands", Json::array()}})});
  ASSERT_FALSE(Skill({"plan", "--goal", "g", "--hire", "ai_developer", "--assign", "ai_developer=a", "--synthesis",
                      "ai_developer=合", "--approval", "--materialize"}));
  std::string said = Take();
  // The warning about the ignored `--hire` must come before all other output, and the body checked
  // below has no trace of that flag.
  EXPECT_EQ(said.rfind("⚠ --materialize 时 --hire 不起作用", 0), 0u) << said;
  // Ids are cut to eight characters, so 0123456789ab shows as 01234567 and the dependency
  // fedcba9876 as fedcba98. The line break inside the text becomes a space, which keeps the body
  // on one line.
  EXPECT_NE(said.find("已排队 1 条任务：\n  01234567  [n1] pending  ai_developer  ← fedcba98\n          正文: 做 这件\n"
                      "盯着看：vantrel task watch 01234567\n"),
            std::string::npos)
      << said;
  // Compared as a string, so key order counts as well as content.
  EXPECT_EQ(RequestsTo("POST", "/workflows").at(0).body,
            R"({"goal":"g","assignments":[{"role":"ai_developer","text":"a"}],"synthesis":{"role":"ai_developer","text":"合"},"require_approval":true})");
  ASSERT_FALSE(Skill({"plan", "--goal", "g", "--materialize"}));
  said = Take();
  EXPECT_NE(said.find("已排队 0 条任务：\n"), std::string::npos);
  // With nothing queued there is no id to watch, so the hint must be absent.
  EXPECT_EQ(said.find("盯着看"), std::string::npos);

  // A workspace of one space counts as no binding. The refusal comes before any request, hence the
  // count of two stays as it was.
  cfg.ws = " ";
  base::Error err = Skill({"plan", "--goal", "g", "--materialize"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "--materialize 要在一个已配对的工作区里跑（这里没有工作区绑定）");
  EXPECT_EQ(RequestsTo("POST", "/workflows").size(), 2u);
}

TEST(MemoryCmd, ExplainCountsAndShowsRecords) {
  const std::string tmpl = vt_test::MakeTempFolder("vt-memcmd-");
  ASSERT_FALSE(tmpl.empty());
  front::Config cfg;
  cfg.path = tmpl;
  std::ostringstream out, err;
  front::Io io{out, err};
  EXPECT_EQ(RunMemory(cfg, {"memory"}, io).message(), "用法：vantrel memory explain <id>");
  EXPECT_EQ(RunMemory(cfg, {"memory", "list"}, io).message(), "用法：vantrel memory explain <id>");
  // An empty store is a success with just the heading; asking it for an id is an error.
  ASSERT_FALSE(RunMemory(cfg, {"memory", "explain"}, io));
  EXPECT_EQ(out.str(), "统一记忆库（.marrowbay）：\n");
  EXPECT_EQ(RunMemory(cfg, {"memory", "explain", "m9"}, io).message(), "没有这条记忆：m9");

  // Written through the same folder function the command uses, so the records land where `memory
  // explain` reads them.
  workforce::FileRepository repo(MarrowbayStateDir(cfg));
  workforce::MemoryStore store;
  workforce::MemoryRecord r;
  r.ID = "m1";
  r.Type = workforce::kDecision;
  r.Subject = "s";
  r.Statement = "用 Go";
  r.Authority = "user";
  r.CreatedAt = base::Time::FromUnix(1700000000, 0);
  ASSERT_FALSE(store.Put(r));
  // The record is reused, so m2 shares type, subject, authority and time with m1 and differs in id
  // and statement. Both must be kept and counted.
  r.ID = "m2";
  r.Statement = "用 Rust";
  ASSERT_FALSE(store.Put(r));
  ASSERT_FALSE(repo.Save(store));
  out.str("");
  ASSERT_FALSE(RunMemory(cfg, {"memory", "explain"}, io));
  EXPECT_EQ(out.str(), "统一记忆库（.marrowbay）：\n  DECISION             2 条\n");
  out.str("");
  ASSERT_FALSE(RunMemory(cfg, {"memory", "explain", "m1"}, io));
  // The output is a JSON document, a blank line and a notice. Cutting at the first blank line
  // leaves just the JSON for the parser.
  EXPECT_EQ(Json::parse(out.str().substr(0, out.str().find("\n\n")))["statement"], "用 Go");
  EXPECT_TRUE(out.str().ends_with("\n\n⚠️ 记忆 ≠ 授权：这条记录不论写着什么，都不会让这台机器多出一档权限。\n"));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace workcmds
