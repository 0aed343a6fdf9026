/*
 * Runs the `task` command in-process against a fake gateway and checks what it prints, what it
 * returns and which requests it sends. A test seeds tasks in the fake, or scripts raw answers for
 * a path, then passes words to `Run`, reads the output with `Take` and looks up the recorded
 * requests. The fake's tasks, its request log and the pending output last through a test, so the
 * order of steps matters: scripted answers are used up in turn, and a log not cleared still holds
 * earlier requests. The list document writer is also tested alone, on records built by hand.
 */
#include "workcmds/task_cmd.h"

#include <clocale>
#include <cwchar>
#include <sstream>
#include <thread>

#include "gateway/tasks.h"
#include "src/workcmds/test_util.h"
#include "workcmds/task_actions.h"

namespace workcmds {
namespace {

using testing::Json;

class TaskCmd : public testing::CmdTest {
 protected:
  // A returned error tests true, so `ASSERT_FALSE(Run(...))` means the command succeeded. The
  // words are taken by value so that a test can pass a braced list.
  base::Error Run(front::Words words) { return RunTask(C(), words); }
  std::string Path(const std::string& tail) { return WsPath(tail); }
};

// The seeding order differs from the wanted order on purpose. With its zone applied, cccc is at
// 2026-01-02T00:00:00.5Z and comes first; aaaa and dddd share one time and keep the order they
// were listed in; bbbb has no time and goes last although it was seeded second.
TEST_F(TaskCmd, ListSortsNewestFirstAndWritesTheDocument) {
  SeedTask({{"id", "aaaa1111-old"}, {"text", "旧的"}, {"issued_at", "2026-01-01T08:00:00Z"}});
  SeedTask({{"id", "bbbb2222-none"}, {"text", "没有时间"}, {"issued_at", nullptr}});
  // Three derived values in one record: the status gives way to the reason in front of the colon
  // in `error`, the machine loses `cli-`, `desktop-` and `.local` and becomes `box`, and the text
  // is one character over the table's limit.
  SeedTask({{"id", "cccc3333-new"},
            {"text", std::string(45, 'x')},
            {"issued_at", "2026-01-02T08:00:00.5+08:00"},
            {"status", "unsupported"},
            {"error", "runtime_unavailable: 没装"},
            {"claimed_by", "cli-desktop-box.local"}});
  SeedTask({{"id", "dddd4444-same"}, {"text", std::string(44, 'y')}, {"issued_at", "2026-01-01T08:00:00Z"}});

  // The stray `x` is ignored: `list` takes no argument, and `--json` counts wherever it stands.
  ASSERT_FALSE(Run({"list", "x", "--json"}));
  Json doc = Json::parse(Take());
  ASSERT_EQ(doc["tasks"].size(), 4u);
  std::vector<std::string> ids;
  for (const auto& r : doc["tasks"]) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"cccc3333-new", "aaaa1111-old", "dddd4444-same", "bbbb2222-none"}));
  EXPECT_EQ(doc["tasks"][0].dump(),
            R"({"id":"cccc3333-new","status":"runtime_unavailable","machine":"box","issued_at":"2026-01-02T08:00:00.5+08:00","text":")" +
                std::string(45, 'x') + R"("})");
  // A task without a time keeps the key with a null value, so a reader of the document finds the
  // same keys in each record.
  EXPECT_TRUE(doc["tasks"][3]["issued_at"].is_null());

  // No words at all means the table form of `list`.
  ASSERT_FALSE(Run({}));
  std::string table = Take();
  // The limit is 44 characters with the ellipsis counted in: 45 become 43 plus "…", while exactly
  // 44 stay whole.
  EXPECT_NE(table.find(std::string(43, 'x') + "…"), std::string::npos);  // 45 characters cut
  EXPECT_NE(table.find(std::string(44, 'y') + "\n"), std::string::npos);  // 44 shown whole
  EXPECT_LT(table.find("cccc3333"), table.find("aaaa1111"));
  EXPECT_LT(table.find("dddd4444"), table.find("bbbb2222"));
}

// A long list on a slow link: the answer takes longer than the read budget
// while bytes keep arriving, and is read to its end.
TEST_F(TaskCmd, ListIsReadToItsEndOnASlowLink) {
  // The document is listed oldest first, so the check on the first id also shows that the sort ran
  // on the complete answer.
  std::string body = R"({"commands":[{"id":"aaaa1111","text":"慢","issued_at":"2026-01-01T08:00:00Z"},)"
                     R"({"id":"bbbb2222","text":"链路","issued_at":"2026-01-02T08:00:00Z"}]})";
  // A piece is an eighth of the body plus one byte, which gives at most eight pieces. At 100 ms a
  // piece the whole takes longer than the 300 ms budget, while no single gap comes near it.
  gateway::testing::TrickleServer slow({body, body.size() / 8 + 1, std::chrono::milliseconds(100)});
  cfg.api = slow.Api();
  gateway::ClientOptions opts;
  // The server's delays pass in real time, so the budget has to be measured on the real clock too.
  opts.clock = &gateway::RealClock();
  opts.read_budget = std::chrono::milliseconds(300);
  MakeClient(opts);
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(Run({"list", "--json"}));
  // Guards the test itself: had the answer come within the budget, the checks below would prove
  // nothing about slow links.
  EXPECT_GT(std::chrono::steady_clock::now() - start, opts.read_budget);
  Json doc = Json::parse(Take());
  ASSERT_EQ(doc["tasks"].size(), 2u);
  EXPECT_EQ(doc["tasks"][0]["id"], "bbbb2222");
}

TEST_F(TaskCmd, EmptyListAndTheWordsThatAreRefused) {
  ASSERT_FALSE(Run({"--help"}));
  EXPECT_NE(Take().find("vantrel task —— 发任务"), std::string::npos);
  ASSERT_FALSE(Run({"list", "--json"}));
  // An empty queue still yields a complete document with an empty array; the hint to send a first
  // task belongs to the human form only.
  EXPECT_EQ(Take(), "{\n  \"tasks\": []\n}\n");
  ASSERT_FALSE(Run({"list"}));
  EXPECT_EQ(Take(), "还没有任务。发一条：vantrel task run \"把登录页按钮改成品牌蓝\"\n");

  // The texts are beginnings of the expected messages. The cases pin that a subcommand is matched
  // untrimmed (" list" is unknown), that `--json` is refused where there is no document even if
  // the rest is valid, that a flag is not taken for an id, and that an empty or blank id or text
  // counts as missing.
  const std::pair<front::Words, std::string> refused[] = {
      {{"--json"}, "未知的 task 子命令 \"--json\"（list / run"},
      {{" list"}, "未知的 task 子命令 \" list\""},
      {{"run", "做事", "--json"}, "task --json 只支持 list / result / status（\"run\" 没有机器可读输出）"},
      {{"cancel", "x", "--json"}, "task --json 只支持 list / result / status（\"cancel\" 没有机器可读输出）"},
      {{"result", "--json"}, "用法: vantrel task result <任务 id> [--json]"},
      {{"status", ""}, "用法: vantrel task status <任务 id> [--json]"},
      {{"watch"}, "用法: vantrel task watch <任务 id>"},
      {{"diff", "  "}, "用法: vantrel task diff <任务 id>"},
      {{"cancel"}, "用法: vantrel task cancel <任务 id>"},
      {{"cancel", "", "--yes"}, "用法: vantrel task cancel <任务 id>"},
      {{"followup", "abc"}, "用法: vantrel task followup <任务 id> \"你要补充的话\""},
      {{"run", "  "}, "用法: vantrel task run [--employee <名字>] \"你要它做的事\""},
  };
  for (const auto& [words, want] : refused) {
    base::Error err = Run(words);
    ASSERT_TRUE(err) << words[0];
    // `rfind` with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(err.message().rfind(want, 0), 0u) << err.message();
  }
  // One count after the loop covers all the refusals: none of them may reach the gateway with a
  // POST.
  EXPECT_EQ(AllPosts(), 0u);
}

TEST_F(TaskCmd, RunSendsTheTextEmployeeAndDependencies) {
  Add("employees", {{"id", "emp-1"}, {"name", "小李"}, {"device_id", ""}});
  // Dependencies are split at commas, trimmed, stripped of empty entries and gathered over
  // repeated flags: " a1, ,b2" gives a1 and b2, then c3 is added. The words left over are joined
  // with one space into "写 README".
  ASSERT_FALSE(Run({"run", "--employee", "小李", "--depends-on", " a1, ,b2", "--depends-on", "c3", "写", "README"}));
  std::string said = Take();
  // An employee without a machine is only warned about; the task is queued all the same.
  EXPECT_NE(said.find("· 交给 小李（绑的机器：—）\n  ⚠ 他还没绑机器"), std::string::npos) << said;
  EXPECT_NE(said.find("已排队 "), std::string::npos);
  auto posts = RequestsTo("POST", "/commands");
  ASSERT_EQ(posts.size(), 1u);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(Json::parse(posts[0].body).dump(),
            R"({"text":"写 README","employee_id":"emp-1","depends_on":["a1","b2","c3"]})");

  // A help word anywhere sends nothing; a flag without a value is text.
  gw.ClearRequests();
  // The request log was cleared just above, so the count covers this run alone.
  ASSERT_FALSE(Run({"run", "写", "-h"}));
  EXPECT_EQ(AllPosts(), 0u);
  // `--employee` is the last word here and has no value to take, so it is sent as the task's text.
  ASSERT_FALSE(Run({"run", "--employee"}));
  EXPECT_EQ(Json::parse(RequestsTo("POST", "/commands").at(0).body).dump(), R"({"text":"--employee"})");

  // An unknown employee sends nothing.
  gw.ClearRequests();
  base::Error err = Run({"run", "--employee", "老王", "x"});
  ASSERT_TRUE(err);
  // The error lists the employees that do exist, so the name can be corrected without another
  // command.
  EXPECT_EQ(err.message(), "没有叫 \"老王\" 的 AI 员工。现有：小李");
  EXPECT_EQ(AllPosts(), 0u);
}

TEST_F(TaskCmd, ResultDocumentAndHumanForm) {
  SeedTask({{"id", "9f3c0001-aaaa"},
            {"text", "改 **按钮**"},
            {"status", "done"},
            {"claimed_by", "cli-mbp.local"},
            {"summary", "改好了"},
            {"completed_at", "2026-03-14T09:05:00Z"},
            {"files_touched", true},
            {"blocked_actions", Json::array({{{"action", "git push"}, {"verdict", "need_grant"}, {"tier", "push"},
                                              {"why", "没授权 push"}, {"required_intent", true},
                                              {"scope_violation", true}}})}});
  // The id may be a prefix as long as one task alone matches it, and the flag may come before it.
  ASSERT_FALSE(Run({"result", "--json", "9f3c"}));
  // The document keeps the text as stored, with its `**` marks; the human form below strips them.
  EXPECT_EQ(Json::parse(Take()).dump(),
            R"({"schema":1,"id":"9f3c0001-aaaa","text":"改 **按钮**","status":"done","machine":"mbp",)"
            R"("completed_at":"2026-03-14T09:05:00Z","summary":"改好了","error_text":"","files_touched":true,)"
            R"("blocked_actions":[{"action":"git push","verdict":"need_grant","scope_violation":true,"tier":"push",)"
            R"("why":"没授权 push","required_intent":true}]})");
  ASSERT_FALSE(Run({"result", "9f3c"}));
  std::string human = Take();
  EXPECT_EQ(human.rfind("改 按钮\n  状态    done\n  机器    mbp\n", 0), 0u) << human;
  EXPECT_NE(human.find("  ⛔︎ 被拦    git push（★ 这正是这条任务点名要的）（越界）\n     没授权 push\n"),
            std::string::npos);
  // The suggested command repeats the id as it was typed, not the full one.
  EXPECT_NE(human.find("  改动    改了你的文件。看改了什么：vantrel task diff 9f3c\n"), std::string::npos);

  // A second task with the same beginning makes "9f3c" ambiguous, so the command that worked above
  // now fails. The message shows the first 12 characters of each match, enough to tell these two
  // apart.
  SeedTask({{"id", "9f3c0002-bbbb"}, {"text", "t"}});
  base::Error err = Run({"result", "9f3c"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "\"9f3c\" 这个前缀对上了 2 条：9f3c0001-aaa 9f3c0002-bbb（多给几位）");
  ASSERT_FALSE(Run({"result", "--json", "9f3c0002-bbbb"}));
  // A task that never reported `files_touched` gives null rather than false: unknown must not read
  // as "changed nothing".
  EXPECT_TRUE(Json::parse(Take())["files_touched"].is_null());
}

TEST_F(TaskCmd, AnIdThatBeginsAnotherStillNamesItsTask) {
  SeedTask({{"id", "abc"}, {"text", "短的"}});
  SeedTask({{"id", "abcdef"}, {"text", "长的"}});
  // "abc" is a whole id and also the beginning of "abcdef". The exact match has to win, otherwise
  // the shorter task could never be named at all.
  ASSERT_FALSE(Run({"result", "abc", "--json"}));
  EXPECT_EQ(Json::parse(Take())["text"], "短的");
  ASSERT_FALSE(Run({"status", "abc", "--json"}));
  EXPECT_EQ(Json::parse(Take())["id"], "abc");
  // "ab" is nobody's whole id, so here the prefix rule applies and both tasks match.
  base::Error err = Run({"status", "ab"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "\"ab\" 这个前缀对上了 2 条：abc abcdef（多给几位）");
}

TEST_F(TaskCmd, StatusTakesHeartbeatAndProgressTimes) {
  SeedTask({{"id", "s1"},
            {"text", "t"},
            {"status", "failed"},
            {"claimed_by", "cli-box"},
            {"ran_runtime", "claude"},
            {"execution_id", "1234567890"},
            {"recoveries", 2},
            {"failure_kind", "quota"},
            {"failure_next_step", ""}});
  // One answer for each of the three runs below, in this order: mixed items, heartbeats only, then
  // a failure.
  gw.Script("GET", "/api/workspaces/{ws}/commands/s1/progress",
            {fakes::Answer::WithJson(200, Json{{"progress",
                                                 Json::array({{{"kind", "alive"}, {"at", "2026-01-01T10:00:00Z"}},
                                                              {{"kind", "tool"}, {"at", "2026-01-01T09:00:00Z"}},
                                                              {{"kind", "tool"}, {"at", "0001-01-01T00:00:00Z"}}})}}),
             fakes::Answer::WithJson(200, Json{{"progress", Json::array({{{"kind", "alive"},
                                                                           {"at", "2026-01-01T10:00:00Z"}}})}}),
             fakes::Answer::Error(500, "坏了")});
  ASSERT_FALSE(Run({"status", "s1", "--json"}));
  // The `alive` item gives the heartbeat but does not count as progress, so the last progress is
  // the 09:00 tool item and not 10:00. The year 1 item, although listed last, does not displace
  // it.
  EXPECT_EQ(Json::parse(Take()).dump(),
            R"({"schema":1,"id":"s1","status":"failed","device":"cli-box","runtime":"claude",)"
            R"("execution_id":"1234567890","recoveries":2,"progress_known":true,)"
            R"("last_heartbeat":"2026-01-01T10:00:00Z","last_progress":"2026-01-01T09:00:00Z",)"
            R"("failure_kind":"quota","failure_next_step":""})");
  ASSERT_FALSE(Run({"status", "--json", "s1"}));
  Json alive_only = Json::parse(Take());
  EXPECT_EQ(alive_only["last_heartbeat"], "2026-01-01T10:00:00Z");
  // A task that only sends heartbeats has made no known progress, which the document says with
  // null.
  EXPECT_TRUE(alive_only["last_progress"].is_null());
  ASSERT_FALSE(Run({"status", "s1"}));  // progress read fails: not reported
  std::string human = Take();
  // The failed progress read leaves out the time lines but not the rest, and the command still
  // succeeds. The execution id is cut to 8 characters, and an empty next step keeps its label.
  EXPECT_EQ(human,
            "任务 s1\n  状态        failed\n  执行设备    cli-box\n  Runtime     claude\n  执行身份    12345678\n"
            "  自动恢复    2 次\n  失败类别    quota\n  下一步      \n");
}

TEST_F(TaskCmd, DiffShowsTheChangeSet) {
  std::string id = SeedTask({{"id", "d1"}, {"text", "t"}});
  // No change set came with this answer, so nothing is known about the run. That must not be
  // worded like a run that was computed and changed nothing.
  ASSERT_FALSE(Run({"diff", "d1"}));  // the fake's "none" without a set
  EXPECT_EQ(Take(), "这趟没有改动摘要。（「没有摘要」和「没改过东西」是两件事。）\n");
  const std::string path = "/api/workspaces/{ws}/commands/d1/changes";
  // Three outside paths but only two are named in the output, next to the full count. The empty
  // hunk of b.md leaves just its heading line.
  Json changes{{"files", Json::array({{{"path", "a.go"}, {"added", 2}, {"deleted", 1}, {"hunk", "+x\n-y"}},
                                      {{"path", "b.md"}, {"added", 1}, {"deleted", 0}, {"hunk", ""}}})},
               {"added", 3},
               {"deleted", 1},
               {"truncated", true},
               {"external_count", 3},
               {"external_paths", Json::array({"c", "d", "e"})},
               {"attribution_note", "注意"},
               {"reconciliation", "对过账"}};
  // The four answers separate the cases: a final set is printed; "none" with a set present means
  // computed and empty; "unknown" hides the set even though one is there; and without a state, the
  // `unavailable` text is printed in place of a diff.
  gw.Script("GET", path,
            {fakes::Answer::WithJson(200, Json{{"changes_state", "final"}, {"changes", changes}}),
             fakes::Answer::WithJson(200, Json{{"changes_state", "none"}, {"changes", Json::object()}}),
             fakes::Answer::WithJson(200, Json{{"changes_state", "unknown"}, {"changes", changes}}),
             fakes::Answer::WithJson(200, Json{{"has_changes", true}, {"changes", {{"unavailable", "算不出来"}}}})});
  ASSERT_FALSE(Run({"diff", "d1"}));
  EXPECT_EQ(Take(),
            "⚠️  对过账\n\n+3  −1\n\na.go  (+2 −1)\n   +x\n   -y\n\nb.md  (+1 −0)\n\n（只显示了一部分改动。）\n"
            "工作区另有非当前任务的改动：3 个（如 c、d）\n（它们不在上面那份清单里 —— 那是刻意的：这条任务没碰过它们。）\n"
            "⚠️  注意\n");
  ASSERT_FALSE(Run({"diff", "d1"}));
  EXPECT_EQ(Take(), "这趟算过了：一个文件都没改。\n");
  ASSERT_FALSE(Run({"diff", "d1"}));
  EXPECT_EQ(Take().rfind("这趟没有改动摘要。", 0), 0u);
  ASSERT_FALSE(Run({"diff", "d1"}));
  EXPECT_EQ(Take(), "算不出来\n");
}

TEST_F(TaskCmd, InterventionsSendOneRequestOrNone) {
  SeedTask({{"id", "9f3c-del"}, {"text", ""}, {"status", "failed"}});
  // An irreversible step without `--yes` ends in an error that names the task and repeats the
  // command to type. The text is empty here, hence the empty quotes.
  base::Error err = Run({"delete", "9f3c"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "这一步不可逆。确认要 delete 「」的话，加上 --yes：\n  vantrel task delete 9f3c --yes");
  EXPECT_EQ(AllPosts(), 0u);
  ASSERT_FALSE(Run({"delete", "--yes", "9f3c"}));
  EXPECT_EQ(Take(), "已删除 —\n删掉之后列表里不会再出现它（连 --all 也不会）。\n现在的状态：failed\n");
  EXPECT_TRUE(Task("9f3c-del").contains("deleted_at"));

  SeedTask({{"id", "f1"}, {"text", "做事"}, {"status", "claimed"}, {"claimed_by", "cli-x"}});
  // The words are joined with one space and the result is trimmed at its ends, so the inner double
  // blank survives: "再" and " 加一句 " become "再  加一句". `--yes` is taken as a flag and stays out of
  // the message.
  ASSERT_FALSE(Run({"followup", "f1", "再", " 加一句 ", "--yes"}));
  EXPECT_EQ(Json::parse(RequestsTo("POST", "/commands/f1/followup").at(0).body).dump(), R"({"text":"再  加一句"})");
  ASSERT_FALSE(Run({"choose", "f1", "B"}));
  EXPECT_EQ(RequestsTo("POST", "/commands/f1/choose").at(0).body, R"({"value":"B"})");
  ASSERT_FALSE(Run({"cancel", "f1"}));
  // A step without arguments posts the JSON value null, not an empty body.
  EXPECT_EQ(RequestsTo("POST", "/commands/f1/cancel").at(0).body, "null");
  std::string said = Take();
  EXPECT_NE(said.find("已取消 做事\n正在跑的那一趟"), std::string::npos) << said;
  // The state is printed as the gateway has it after the step: a cancelled task that is still
  // claimed shows as claimed.
  EXPECT_NE(said.find("现在的状态：claimed\n"), std::string::npos) << said;

  // A refusal with a JSON body is shown raw, with the state as listed.
  SeedTask({{"id", "ok-done"}, {"text", "t"}, {"status", "done"}});
  err = Run({"retry", "ok-done"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "这条任务此刻不能 retry —— 它现在是「done」。\n服务端的说法：{\"error\":\"只有失败或取消的任务能重跑，它现在是 "
            "done\"}\n先用 vantrel task status ok-done 看它到哪一步了");
  // The gateway's own refusal: a task that has ended cannot be cancelled.
  err = Run({"cancel", "ok-done"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "这条任务此刻不能 cancel —— 它现在是「done」。\n服务端的说法：{\"error\":\"任务已经结束（done），不能取消\"}"
            "\n先用 vantrel task status ok-done 看它到哪一步了");
  // The refused cancel must leave no mark on the task.
  EXPECT_FALSE(Task("ok-done").contains("control"));
  // A refusal need not be JSON. A plain text body is shown as well, trimmed of its blanks and line
  // end.
  gw.Script("POST", "/api/workspaces/{ws}/commands/ok-done/accept", {fakes::Answer::Status(409, "  已经确认过了 \n")});
  err = Run({"accept", "ok-done"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("服务端的说法：已经确认过了\n"), std::string::npos) << err.message();
  gw.Script("POST", "/api/workspaces/{ws}/commands/ok-done/archive", {fakes::Answer::Error(500, "内部错")});
  err = Run({"archive", "ok-done"});
  ASSERT_TRUE(err);
  // A server failure says nothing about the task's state, so it must not be worded as "cannot do
  // this now".
  EXPECT_EQ(err.message().find("这条任务此刻不能"), std::string::npos);
}

TEST_F(TaskCmd, ClearFailedCountsAndAsksForYes) {
  // With nothing to clear the command succeeds without asking for `--yes`.
  ASSERT_FALSE(Run({"clear-failed"}));
  EXPECT_EQ(Take(), "没有失败的任务要清。\n");
  SeedTask({{"id", "x1"}, {"status", "failed"}});
  SeedTask({{"id", "x2"}, {"status", "failed"}});
  SeedTask({{"id", "x3"}, {"status", "done"}});
  base::Error err = Run({"clear-failed"});
  ASSERT_TRUE(err);
  // The count takes in x1 and x2 but not x3, which is done.
  EXPECT_EQ(err.message(), "这一步不可逆，会清掉 2 条失败的任务。确认的话加上 --yes：\n  vantrel task clear-failed --yes");
  EXPECT_EQ(AllPosts(), 0u);
  ASSERT_FALSE(Run({"clear-failed", "--yes"}));
  EXPECT_EQ(Take(), "已清掉 2 条失败的任务。\n");
  EXPECT_EQ(RequestsTo("POST", "/commands/clear-failed").at(0).body, "{}");
  // The tasks are gone from the fake, not just reported as cleared.
  EXPECT_FALSE(gw.TaskJson(gateway::testing::kWs, "x1").has_value());
}

// A queue larger than any other list: every form that reads it takes it.
TEST_F(TaskCmd, StatusListAndResultReadTheSameLargeQueue) {
  // The text alone is 40 MiB (40 shifted left by 20). A size limit that one of the forms did not
  // share would show up as an error for that form.
  const std::string body = R"({"commands":[{"id":"big1","status":"claimed","text":")" + std::string(40u << 20, 'x') +
                           R"("}]})";
  // One copy of the answer for each form, since each run reads the list again.
  gw.Script("GET", "/api/workspaces/{ws}/commands",
            {fakes::Answer::Status(200, body), fakes::Answer::Status(200, body), fakes::Answer::Status(200, body)});
  for (const char* form : {"status", "list", "result"}) {
    front::Words words = {form};
    if (std::string_view(form) != "list") words.push_back("big1");
    base::Error err = Run(words);
    EXPECT_FALSE(err) << form << ": " << err.message();
    EXPECT_NE(Take().find(std::string_view(form) == "status" ? "任务 big1" : "big1"), std::string::npos) << form;
  }
}

TEST_F(TaskCmd, IdsFromTheGatewayStayOnePathSegment) {
  // Each id would change the request if put into the URL as it is: slashes and dots move the path,
  // "?" opens a query, "#" cuts off the rest, and "%2F" would be decoded to a slash.
  for (const std::string id : {"a/../../x", "b?all=1", "c#frag", "d%2F", "..", "."}) {
    SeedTask({{"id", id}, {"text", "t"}, {"status", "claimed"}});
    gw.ClearRequests();
    base::Error err = Run({"pause", id});
    ASSERT_FALSE(err) << id << ": " << err.message();
    auto posts = gw.Requests();
    ASSERT_EQ(posts.size(), 2u) << id;  // the list, then the step
    // The path is compared with the raw id, so the id must come through encoding and decoding
    // unchanged.
    EXPECT_EQ(posts[1].path, Path("/commands/" + id + "/pause")) << id;
    EXPECT_EQ(posts[1].query, "") << id;
    // Shows that the step landed on this very task and not on another path that also answered.
    EXPECT_TRUE(Task(id).contains("paused_at")) << id;
  }
}

TEST_F(TaskCmd, WatchFollowsNewItemsToTheEnd) {
  std::string id = SeedTask({{"id", "w1"}, {"text", "跑一跑"}});
  ASSERT_TRUE(gateway::Claim(*client, ctx, id).ok());
  // These three items are there before the watch starts, so its first round prints them all.
  ASSERT_FALSE(gateway::PostProgress(*client, ctx, id, 1, {{"tool", "读文件", "a.go"}, {"tool", "改", "\x1b[31mred"}, {"a\x07", "响", "x"}}));
  std::thread later([&] {
    // The delay lets the watch finish its first round, so the last item and the report have to be
    // picked up by a later one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(gateway::PostProgress(*client, ctx, id, 2, {{"say", "**好了**", ""}}));
    gateway::ResultReport rep;
    // The final report is what ends the watch; without it the call to `Run` below would not
    // return.
    EXPECT_FALSE(gateway::ReportWithEvidence(*client, ctx, id, "done", "都 **改好** 了", rep));
  });
  base::Error err = Run({"watch", "w1"});
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  later.join();
  ASSERT_FALSE(err) << err.message();
  std::string said = Take();
  EXPECT_EQ(said.rfind("w1  跑一跑\n", 0), 0u) << said;
  EXPECT_NE(said.find("tool     读文件 a.go\n"), std::string::npos) << said;
  // Markdown marks are stripped from the action, and an empty detail prints as a dash.
  EXPECT_NE(said.find("say      好了 —\n"), std::string::npos) << said;
  // Padded as printed: the bell shows as "\a", three characters.
  EXPECT_NE(said.find(" a\x07      响 x\n"), std::string::npos) << said;
  EXPECT_NE(said.find("\n收场：done\n小结：都 改好 了\n"), std::string::npos) << said;
  // Each item once: the second round asked only for what came after.
  EXPECT_EQ(said.find("读文件"), said.rfind("读文件"));
  auto reads = RequestsTo("GET", "/commands/w1/progress");
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[0].query, "limit=200");
  // The second round passes the highest sequence number already shown, 3 after three items, which
  // is why no item is printed twice.
  EXPECT_EQ(reads[1].query, "limit=200&after=3");
}

TEST_F(TaskCmd, WatchEndsAtOnceWhenInterrupted) {
  SeedTask({{"id", "w2"}, {"text", "慢"}, {"status", "claimed"}});
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Cancelled from another thread because `Run` blocks this one until the watch returns.
    ctx.Cancel();
  });
  // The task never ends: only the interrupt lets the watch return.
  base::Error err = Run({"watch", "w2"});
  stop.join();
  // An interrupted watch is not a failure: it returns no error and says that the task goes on
  // running.
  ASSERT_FALSE(err);
  EXPECT_NE(Take().find("（不再盯着了。任务还在跑，它不受这里影响。）"), std::string::npos);
}

// Malformed answers of the task list end the command with an error that says
// what was wrong; nothing is posted.
TEST_F(TaskCmd, MalformedListAnswersAreClearErrors) {
  // 300 arrays opened and never closed: this must come back as an ordinary error about the JSON,
  // whatever the depth.
  std::string deep(300, '[');
  std::string big = R"({"commands":[{"id":"x","text":")" + std::string(50u << 20, 'a') + R"("}]})";
  // Each body is paired with a word its message must contain: the field at fault, or "json" when
  // the text does not parse. The runner entry shows that the other parts of the answer are decoded
  // strictly too, even for a command that only needs the tasks.
  const std::pair<std::string, std::string> answers[] = {
      {"{not json", "json"},
      {R"({"commands":"many"})", "commands"},
      {R"({"commands":[{"id":5}]})", "id"},
      {R"({"commands":[{"id":"x","issued_at":"yesterday"}]})", "issued_at"},
      {R"({"runners":[{"seconds_ago":"long"}]})", "seconds_ago"},
      {deep, "json"},
  };
  for (const auto& [body, mention] : answers) {
    gw.Script("GET", "/api/workspaces/{ws}/commands", {fakes::Answer::Status(200, body)});
    // `delete` with `--yes` would go straight on to its POST, so only the failed list read can be
    // what stops it.
    base::Error err = Run({"delete", "x", "--yes"});
    ASSERT_TRUE(err) << body.substr(0, 60);
    EXPECT_NE(err.message().find(mention), std::string::npos) << err.message();
  }
  // A 50 MB answer is read whole and its text clipped in the table.
  gw.Script("GET", "/api/workspaces/{ws}/commands", {fakes::Answer::Status(200, big)});
  ASSERT_FALSE(Run({"list"}));
  EXPECT_NE(Take().find(std::string(43, 'a') + "…\n"), std::string::npos);
  // A null list is an empty one; invalid UTF-8 in a text is read, not refused.
  gw.Script("GET", "/api/workspaces/{ws}/commands", {fakes::Answer::Status(200, R"({"commands":null})")});
  ASSERT_FALSE(Run({"list"}));
  EXPECT_EQ(Take().rfind("还没有任务。", 0), 0u);
  gw.Script("GET", "/api/workspaces/{ws}/commands",
            {fakes::Answer::Status(200, "{\"commands\":[{\"id\":\"u1\",\"text\":\"bad \xff\xfe end\"}]}")});
  ASSERT_FALSE(Run({"list", "--json"}));
  // Each of the two invalid bytes becomes its own U+FFFD, which is the three bytes ef bf bd.
  EXPECT_EQ(Json::parse(Take())["tasks"][0]["text"], "bad \xef\xbf\xbd\xef\xbf\xbd end");
  EXPECT_EQ(AllPosts(), 0u);
}

// The list document is written straight from the records; its bytes are
// those of the indented JSON writer: escapes (quotes, backslashes, HTML
// characters, control characters, U+2028, invalid UTF-8), text beyond ASCII,
// a task without a time or a machine, a zone and fractional seconds kept.
TEST(TaskListDocument, BytesOfTheIndentedWriter) {
  // The result is dereferenced unchecked, so only literals that parse may be passed.
  auto at = [](const char* s) { return *base::ParseRFC3339(s); };
  // The writer does not sort, so the records are filled in the order the document must have:
  // newest first, those without a time last.
  std::vector<workforce::WfCommand> tasks(4);
  tasks[0].ID = "id-\"quoted\"\\<b>&";
  // A `\x` escape swallows all the hex digits that follow, so the blank before "end" also keeps
  // its "e" out of the byte ff. The bytes e2 80 a8 are U+2028.
  tasks[0].Text = "修好登录页\n\t第二行 \x01\x1f \xe2\x80\xa8 \xff end";
  tasks[0].Status = "unsupported";
  tasks[0].Error = "runtime_unavailable: 没装";
  tasks[0].ClaimedBy = "cli-笔记本.local";
  tasks[0].IssuedAt = at("2026-01-02T08:00:00.5+08:00");
  tasks[1].ID = "b2";
  tasks[1].Status = "done";
  tasks[1].ClaimedBy = "desktop-box";
  tasks[1].IssuedAt = at("2026-01-01T08:00:00Z");
  tasks[2].ID = "c3";
  tasks[2].Text = "ｆｕｌｌ width 😀";
  tasks[2].Status = "pending";
  // Left at its defaults: a record with nothing set still writes all five keys.
  tasks[3].ID = "";
  std::ostringstream out;
  ASSERT_TRUE(WriteTaskListDocument(out, tasks));
  EXPECT_EQ(out.str(), R"DOC({
  "tasks": [
    {
      "id": "id-\"quoted\"\\\u003cb\u003e\u0026",
      "status": "runtime_unavailable",
      "machine": "笔记本",
      "issued_at": "2026-01-02T08:00:00.5+08:00",
      "text": "修好登录页\n\t第二行 \u0001\u001f \u2028 \ufffd end"
    },
    {
      "id": "b2",
      "status": "done",
      "machine": "box",
      "issued_at": "2026-01-01T08:00:00Z",
      "text": ""
    },
    {
      "id": "c3",
      "status": "pending",
      "machine": "",
      "issued_at": null,
      "text": "ｆｕｌｌ width 😀"
    },
    {
      "id": "",
      "status": "",
      "machine": "",
      "issued_at": null,
      "text": ""
    }
  ]
}
)DOC");
  std::ostringstream none;
  ASSERT_TRUE(WriteTaskListDocument(none, {}));
  EXPECT_EQ(none.str(), "{\n  \"tasks\": []\n}\n");
  // A stream that fails is reported.
  std::ostringstream broken;
  // The stream is broken before the first write, so the result must come from the stream's state,
  // not from having walked through the records.
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(WriteTaskListDocument(broken, tasks));
}

// The table lines up by display width: every row's columns start at the same
// terminal column as the header's, measured with the C library's wcwidth.
TEST_F(TaskCmd, TableColumnsLineUpByDisplayWidth) {
  // `mbrtowc` and `wcwidth` follow the process's LC_CTYPE; in the default "C" locale the Chinese
  // text would not decode. The setting stays in force for tests that run later in the same
  // process.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  // Full-width text in two columns, against an ASCII row: padding by bytes or by characters would
  // shift what follows.
  SeedTask({{"id", "c1"}, {"text", "中文任务 mixed ｆｕｌｌ"}, {"claimed_by", "cli-笔记本"}});
  SeedTask({{"id", "c2"}, {"text", "ascii"}, {"claimed_by", "cli-x"}, {"status", "claimed"}});
  ASSERT_FALSE(Run({"list"}));
  std::string table = Take();
  auto width = [](const std::string& s) {
    std::mbstate_t st{};
    const char* p = s.c_str();
    std::size_t n = s.size();
    int w = 0;
    while (n > 0) {
      wchar_t wc;
      std::size_t len = std::mbrtowc(&wc, p, n, &st);
      // On bad or incomplete input `mbrtowc` returns (size_t)-1 or -2, both larger than `n`, so
      // one comparison catches them; 0 is a NUL character.
      if (len == 0 || len > n) break;
      // `wcwidth` gives -1 for a character that cannot be printed; it counts as zero so that it
      // does not shorten the line.
      w += std::max(0, ::wcwidth(wc));
      p += len;
      n -= len;
    }
    return w;
  };
  std::vector<std::vector<int>> starts;
  std::size_t at = 0;
  while (at < table.size()) {
    // Counts on each line, the last included, ending in a line end: `npos` plus one would wrap to
    // 0 and start over.
    std::size_t end = table.find('\n', at);
    std::string line = table.substr(at, end - at);
    at = end + 1;
    std::vector<int> cols;
    // Column starts: after a run of two or more blanks.
    for (std::size_t i = 2; i < line.size(); ++i) {
      // Scanning by bytes is sound because a blank never occurs inside a UTF-8 sequence. `width`
      // then turns the byte offset into a terminal column: "中文" is 6 bytes but 4 columns. A single
      // blank inside a text starts no column.
      if (line[i] != ' ' && line[i - 1] == ' ' && line[i - 2] == ' ') cols.push_back(width(line.substr(0, i)));
    }
    starts.push_back(cols);
  }
  // The header and the two tasks. Comparing whole vectors also requires the same number of columns
  // in each line.
  ASSERT_EQ(starts.size(), 3u) << table;
  EXPECT_EQ(starts[0], starts[1]) << table;
  EXPECT_EQ(starts[0], starts[2]) << table;
}

}  // namespace
}  // namespace workcmds
