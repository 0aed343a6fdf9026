/*
 * Runs the command against the fixture's gateway and compares the printed text and the posted
 * requests word for word. Run returns the command's error, so ASSERT_FALSE on it means success.
 * Printed text collects until Take() hands it over, which lets one Take() cover two runs.
 */
#include "workcmds/approval_cmd.h"

#include "gateway/tasks.h"
#include "src/workcmds/test_util.h"

namespace workcmds {
namespace {

using testing::Json;

class ApprovalCmd : public testing::CmdTest {
 protected:
  base::Error Run(front::Words words) { return RunApproval(C(), words); }
  // Each item covers one rule: no status and a blank subtitle, a done item that shares the prefix
  // "ab", a category that is not asked about, and a command of 61 letters, one more than the 60
  // the answer line shows.
  void SeedFeed() {
    Add("feed", {{"id", "ab12cd34ef"}, {"category", "approval"}, {"title", "发布到生产"}, {"subtitle", "   "},
                 {"task_id", "t1"}});
    Add("feed", {{"id", "ab99"}, {"category", "conflict"}, {"status", "done"}, {"command", "旧的冲突"}});
    Add("feed", {{"id", "zz01"}, {"category", "news"}, {"title", "不是待办"}});
    Add("feed", {{"id", "cc01"}, {"category", "permission"}, {"status", "pending"},
                 {"command", std::string(61, 'c')}, {"subtitle", " 要写文件 "}});
  }
};

TEST_F(ApprovalCmd, ListsOnlyWhatWaits) {
  ASSERT_FALSE(Run({"list", "--json"}));
  EXPECT_EQ(Take(), "{\n  \"approvals\": []\n}\n");
  ASSERT_FALSE(Run({}));
  EXPECT_EQ(Take(), "没有等你处理的审批。\n");

  SeedFeed();
  // The stray "x" is ignored, and the flag is found behind it.
  ASSERT_FALSE(Run({"list", "x", "--json"}));
  // Parsing and dumping again drops the indentation but keeps the key order, which is therefore
  // part of the comparison.
  EXPECT_EQ(Json::parse(Take()).dump(),
            R"({"approvals":[{"id":"ab12cd34ef","category":"approval","what":"发布到生产","task_id":"t1","why":"   "},)"
            R"({"id":"cc01","category":"permission","what":")" +
                std::string(61, 'c') + R"(","why":" 要写文件 "}]})");
  ASSERT_FALSE(Run({"list"}));
  // The 61 letters are cut to 51 and an ellipsis, 52 in all. The subtitle stands under WHAT,
  // behind 8 + 2 and 10 + 2 blanks for the two empty cells.
  EXPECT_EQ(Take(), "ID        KIND        WHAT\nab12cd34  approval    发布到生产\ncc01      permission  " +
                        std::string(51, 'c') + "…\n                      要写文件\n" +
                        "\n批准：vantrel approval approve <id>   拒绝：vantrel approval reject <id>\n");

  for (const auto& [words, want] : std::vector<std::pair<front::Words, std::string>>{
           {{"--help"}, "未知的 approval 子命令 \"--help\"（list / approve / reject）"},
           {{"--json"}, "未知的 approval 子命令 \"--json\"（list / approve / reject）"},
           {{"approve"}, "用法: vantrel approval approve <待办 id>"},
           {{"reject", " "}, "用法: vantrel approval reject <待办 id>"},
           {{"approve", "ab"}, "\"ab\" 这个前缀对上了不止一条，多给几位"},  // a done item counts too
           {{"approve", "q"}, "没有 id 以 \"q\" 开头的待办"}}) {
    base::Error err = Run(words);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), want);
  }
  // None of the refused commands may have reached the point of posting.
  EXPECT_EQ(AllPosts(), 0u);
}

TEST_F(ApprovalCmd, AnswersOneItem) {
  SeedFeed();
  ASSERT_FALSE(Run({"approve", "cc"}));
  // The limit is 60 here, so 59 letters and the ellipsis remain.
  EXPECT_EQ(Take(), "已批准 " + std::string(59, 'c') + "…\n注意：批准是给那台机器放行，不会重新执行已经跑过的部分。\n");
  ASSERT_FALSE(Run({"reject", "ab12"}));
  // This item has a title but no command, hence the dash.
  EXPECT_EQ(Take(), "已拒绝 —\n");
  auto acts = RequestsTo("POST", "/act");
  ASSERT_EQ(acts.size(), 2u);
  // The typed "cc" must have become the whole id before it went into the address.
  EXPECT_EQ(acts[0].path, WsPath("/feed/cc01/act"));
  EXPECT_EQ(acts[0].body, R"({"action":"continue","note":"vantrel approve"})");
  EXPECT_EQ(acts[1].body, R"({"action":"ignore","note":"vantrel reject"})");
  // A refusal of the gateway is its error.
  base::Error err = Run({"approve", "ab12"});
  // "ab12" was rejected above, yet the prefix search still finds it, so the refusal comes from the
  // gateway and not from the command.
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("这条待办已经处理过了"), std::string::npos) << err.message();
}

// The card an executor files for a task is on the feed; approving it grants
// the tiers for that task.
TEST_F(ApprovalCmd, ApprovingACardGrantsItsTiers) {
  std::string id = SeedTask({{"id", "task-perm"}, {"text", "要写"}});
  ASSERT_TRUE(gateway::Claim(*client, ctx, id).ok());
  vocab::CapabilityNeed need;
  need.perm = "write";
  need.klass = "edit";
  // The card comes from the executor's own request and is not seeded, so its category and task id
  // are checked as the gateway files them.
  auto asked = gateway::RequestTaskPermissions(*client, ctx, id, {need});
  ASSERT_TRUE(asked.ok()) << asked.error().message();
  ASSERT_FALSE(Run({"list", "--json"}));
  Json doc = Json::parse(Take());
  ASSERT_EQ(doc["approvals"].size(), 1u);
  EXPECT_EQ(doc["approvals"][0]["category"], "permission");
  EXPECT_EQ(doc["approvals"][0]["task_id"], id);
  // Nine characters of the id are enough, as a prefix only has to be unique on the feed.
  ASSERT_FALSE(Run({"approve", doc["approvals"][0]["id"].get<std::string>().substr(0, 9)}));
  auto perms = gateway::PermissionsFor(*client, ctx, id);
  ASSERT_FALSE(perms.error);
  EXPECT_TRUE(perms.perms.effective["write"]);
  // The approval's text has not been taken yet, so the next Take() returns it together with the
  // now empty list.
  ASSERT_FALSE(Run({}));
  EXPECT_EQ(Take(), "已批准 授权 write（设备 cli-testhost）\n注意：批准是给那台机器放行，不会重新执行已经跑过的部分。\n没有等你处理的审批。\n");
}

}  // namespace
}  // namespace workcmds
