/*
 * Runs the task calls through a client against a fake gateway and checks three things: what the
 * caller gets back, what the gateway recorded as request text, and what state the task is left in.
 * Tests that need an execution id claim a seeded task first, since the client remembers the id
 * from that claim. Answers the fake would not give by itself are scripted for a route just before
 * the call that should meet them. The remaining tests call the pure helpers without a gateway.
 */
#include "gateway/tasks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "gateway/test_util.h"

namespace gateway {
namespace {

using fakes::Answer;
using namespace gateway::testing;
using Json = nlohmann::ordered_json;

// The helpers work on the gateway and client of the base fixture. A body test that expects an
// execution id gets its task from ClaimNew and reads the id back from the client, as it is not a
// fixed text.
class TasksTest : public GatewayTest {
 protected:
  std::string Seed(const std::string& text = "写个 README") {
    auto id = gw.SeedTask(kWs, Json{{"text", text}});
    // EXPECT and not ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_TRUE(id.ok());
    return *id;
  }
  // Claims through the client and not by changing the fake's state, so that both sides hold the
  // same execution id afterwards.
  std::string ClaimNew() {
    std::string id = Seed();
    auto c = Claim(*client, ctx, id);
    EXPECT_TRUE(c.ok() && c->claimed);
    return id;
  }
  std::string LastBody(const std::string& method, const std::string& suffix) {
    auto reqs = RequestsTo(method, suffix);
    return reqs.empty() ? "<none>" : reqs.back().body;
  }
};

// One task goes from pending through claimed to done, in that order, and each step relies on the
// state left by the one before.
TEST_F(TasksTest, WholeLifeCycle) {
  std::string id = Seed();
  auto pending = PendingCommands(*client, ctx);
  ASSERT_FALSE(pending.error) << pending.error.message();
  // Fatal on a wrong count, since the next check indexes the first element.
  ASSERT_EQ(pending.tasks.size(), 1u);
  EXPECT_EQ(pending.tasks[0].id, id);

  auto claim = Claim(*client, ctx, id);
  ASSERT_TRUE(claim.ok()) << claim.error().message();
  EXPECT_TRUE(claim->claimed);
  std::string exec = client->ExecutionOf(id);
  // The id the client remembered must be the one in the gateway's own record, as later posts are
  // matched by it.
  EXPECT_EQ(exec, gw.TaskJson(kWs, id)->at("execution_id"));

  // The grant is made for this task and not for the device, so the map read below shows that the
  // task's tiers end up in `effective`.
  gw.Grant(kWs, kDevice, {"write"}, id);
  auto perms = PermissionsFor(*client, ctx, id);
  ASSERT_FALSE(perms.error) << perms.error.message();
  EXPECT_EQ(perms.perms.effective, (std::map<std::string, bool>{{"write", true}}));
  EXPECT_EQ(RequestsTo("GET", "/permissions").back().query, "task=" + id);

  ASSERT_FALSE(PostProgress(*client, ctx, id, 1, {{"tool", "读文件", "a.go"}}));
  vocab::LoopState loop;
  loop.turns = 1;
  ASSERT_FALSE(PostLoopState(*client, ctx, id, loop));
  auto state = CommandState(*client, ctx, id);
  ASSERT_TRUE(state.ok()) << state.error().message();
  // Progress and loop posts leave the status alone: the task is still claimed by this device.
  EXPECT_EQ(state->status, "claimed");
  EXPECT_EQ(state->claimed_by, kDevice);

  ResultReport rep;
  rep.ran_runtime = "claude-code";
  rep.turn_intent = vocab::TurnIntent::Answer();
  ASSERT_FALSE(ReportWithEvidence(*client, ctx, id, "done", "写好了", rep));
  auto done = CommandState(*client, ctx, id);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->status, "done");
  EXPECT_EQ(done->summary, "写好了");
  // A finished task stays in the full list and leaves the pending one.
  EXPECT_TRUE(AllCommands(*client, ctx).tasks.size() == 1);
  EXPECT_TRUE(PendingCommands(*client, ctx).tasks.empty());
}

TEST_F(TasksTest, ReleasePutsTheTaskBackWithItsExecution) {
  std::string id = ClaimNew();
  ASSERT_FALSE(Release(*client, ctx, id, "task_failure", "executor_shutdown", "codex", std::nullopt));
  // The whole text is compared: keys in sorted order, "changes" present as null, and the execution
  // id included without the caller passing it.
  EXPECT_EQ(LastBody("POST", "/release"),
            R"({"changes":null,"execution_id":")" + client->ExecutionOf(id) +
                R"(","ran_runtime":"codex","reason":"executor_shutdown","release_kind":"task_failure"})");
  EXPECT_EQ(gw.TaskJson(kWs, id)->at("status"), "pending");
}

// Fills each optional part of a release at once, so a key that is lost, misplaced or renamed
// changes the compared text.
TEST_F(TasksTest, ReleaseBodyWithEveryPart) {
  std::string id = ClaimNew();
  ReleaseRequest r;
  r.release_kind = "runtime_switch";
  r.reason = "runtime_switch_quota";
  // Spaces and the line break around the reason must be gone in the body, where it appears under
  // reason_for_model.
  r.model_reason = "  配额用完了 \n";
  r.ran_runtime = "codex,claude-code";
  // The raw text has stray spaces and angle brackets: the body must hold it re-written compactly
  // with the brackets escaped, which shows that it was parsed and not pasted in.
  r.changes_raw = R"( {"files": [ {"path":"a<b>.md"} ]} )";
  r.handoff = HandoffProbe{true, "claude-code", {"claude-code", "gemini-cli"}, ""};
  // 2900 microseconds are expected as duration_ms 2, truncated and not rounded to 3.
  r.usage = UsageWireOf(UsageCounts{10, 20, 3, 4, 0.25}, std::chrono::microseconds(2900), true);
  ASSERT_FALSE(ReleaseWithModelReason(*client, ctx, id, r));
  // The top-level keys are sorted while the usage keys inside "evidence" keep their field order,
  // starting with tokens_in.
  EXPECT_EQ(LastBody("POST", "/release"),
            R"({"changes":{"files":[{"path":"a\u003cb\u003e.md"}]},)"
            R"("evidence":{"tokens_in":10,"tokens_out":20,"tokens_cache_read":3,"tokens_cache_write":4,)"
            R"("cost_usd":0.25,"duration_ms":2,"usage_observable":true},"execution_id":")" +
                client->ExecutionOf(id) +
                R"(","handoff":{"asked":true,"pool":["claude-code","gemini-cli"],"ready":"claude-code"},)"
                R"("ran_runtime":"codex,claude-code","reason":"runtime_switch_quota","reason_for_model":"配额用完了",)"
                R"("release_kind":"runtime_switch"})");

  // The rest of the request stays valid, so the json error can come only from the changes text.
  r.changes_raw = "{not json";
  EXPECT_EQ(ReleaseWithModelReason(*client, ctx, id, r).kind(), kJsonKind);
}

// Compares the complete result text, so it covers the key order at both levels, the number format
// and the place of each part.
TEST_F(TasksTest, ResultBodyIsByteExact) {
  std::string id = ClaimNew();
  vocab::ChangeSet cs;
  // The file list is optional, so it is given one default entry before its fields are set through
  // the index.
  cs.files = std::vector<vocab::FileChange>{vocab::FileChange{}};
  (*cs.files)[0].path = "README.md";
  (*cs.files)[0].added = 3;
  RunEvidence ev;
  ev.tool_calls = 5;
  ev.tool_calls_failed = 1;
  ev.commands_run = 2;
  ev.process_execs = 4;
  ev.verify_ok = 1;
  ev.files_changed = true;
  // Two defaults show up in the text: 400 microseconds become duration_ms 1, and leaving out the
  // third argument gives usage_observable false.
  ev.usage = UsageWireOf(UsageCounts{100, 50, 0, 0, 0}, std::chrono::microseconds(400));
  ev.blocked_actions = {vocab::BlockedAction{"git push", "Bash", "need_grant", false, "push", "没授权", false}};
  ev.delivered_earlier_turn = true;
  ResultReport rep;
  rep.error = "";
  // The padding must be gone in the body; the name is kept because it is a single one.
  rep.ran_runtime = " claude-code ";
  rep.verdict = "SUCCESS";
  rep.files_touched = true;
  rep.changes = cs;
  rep.evidence = ev;
  rep.turn_intent = vocab::TurnIntent::Question();
  ASSERT_FALSE(ReportWithEvidence(*client, ctx, id, "done", "改好了", rep, /*unattended=*/true));
  // The blocked actions and delivered_earlier_turn are expected beside "evidence", though both are
  // set on the evidence struct. Zero counts and false flags inside it are written out.
  std::string want = R"({"blocked_actions":[)" + base::WriteJson(vocab::ToJson(ev.blocked_actions[0])) +
                     R"(],"changes":)" + base::WriteJson(vocab::ToJson(cs)) +
                     R"(,"delivered_earlier_turn":true,"error":"",)"
                     R"("evidence":{"tool_calls":5,"tool_calls_failed":1,"commands_run":2,"process_execs":4,)"
                     R"("verify_failed":0,"verify_ok":1,"files_changed":true,"artifacts_changed":false,)"
                     R"("tokens_in":100,"tokens_out":50,"tokens_cache_read":0,"tokens_cache_write":0,"cost_usd":0,)"
                     R"("duration_ms":1,"usage_observable":false},"execution_id":")" +
                     client->ExecutionOf(id) +
                     R"(","files_touched":true,"ran_runtime":"claude-code","status":"done","summary":"改好了",)"
                     R"("turn_intent":"question","unattended":true,"verdict":"SUCCESS"})";
  EXPECT_EQ(LastBody("POST", "/result"), want);
}

TEST_F(TasksTest, ResultLeavesOutWhatIsNotThere) {
  // Each row pairs a runtime text that names no single kind (a list, blanks, nothing) with a turn
  // intent that is not explicit. FromWire("Answer"), with its capital letter, is one of those.
  struct Case {
    std::string runtime;
    vocab::TurnIntent intent;
  } cases[] = {
      {"codex,claude-code", vocab::TurnIntent::FromWire("Answer")},
      {"  ", vocab::TurnIntent::FromWire("result")},
      {"", vocab::TurnIntent()},
  };
  for (const auto& c : cases) {
    ResultReport rep;
    rep.ran_runtime = c.runtime;
    rep.turn_intent = c.intent;
    // The id was never claimed, so the body has no execution_id either, and what remains are the
    // three keys that are written even when empty.
    Json body = ResultBody(*client, "t-unclaimed", "failed", "", rep, false);
    EXPECT_EQ(base::WriteJson(body), R"({"error":"","status":"failed","summary":""})") << c.runtime;
  }
}

TEST_F(TasksTest, ClaimRefusals) {
  std::string id = Seed();
  // The reasons show how the refusal text is cleaned: the "syncv1: " prefix is removed, an empty
  // answer gives an empty reason, and "busy" loses its line break.
  struct Case {
    Answer answer;
    std::string reason;
  } cases[] = {
      {Answer::Error(409, "syncv1: 已被别的设备认领"), "已被别的设备认领"},
      {Answer::Status(409, ""), ""},
      {Answer::Status(409, "busy\n"), "busy"},
  };
  for (const auto& c : cases) {
    // Scripted inside the loop, so each claim meets the answer of its own row.
    gw.Script("POST", WsPath("/commands/{id}/claim"), {c.answer});
    auto r = Claim(*client, ctx, id);
    // A refusal is still an ok result; what says no is the claimed flag checked next.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->claimed);
    EXPECT_EQ(r->reason, c.reason);
  }
  // None of the three refusals may leave an execution id, or later posts would speak for a claim
  // this device does not hold.
  EXPECT_EQ(client->ExecutionOf(id), "");
  gw.Script("POST", WsPath("/commands/{id}/claim"), {Answer::Error(500, "炸了")});
  auto failed = Claim(*client, ctx, id);
  // A 500 is no refusal: it arrives as an error with its status readable.
  EXPECT_EQ(HttpStatusOf(failed.error()), 500);
  // The claim posts no body.
  EXPECT_EQ(RequestsTo("POST", "/claim").back().body, "");
}

// An empty object is accepted as a claim. The missing id must then stay missing in the result body
// and not appear as an empty string.
TEST_F(TasksTest, ClaimWithoutExecutionIdRemembersNothing) {
  std::string id = Seed();
  gw.Script("POST", WsPath("/commands/{id}/claim"), {Answer::Status(200, "{}")});
  auto r = Claim(*client, ctx, id);
  ASSERT_TRUE(r.ok() && r->claimed);
  EXPECT_EQ(client->ExecutionOf(id), "");
  Json body = ResultBody(*client, id, "done", "", {}, false);
  EXPECT_FALSE(body.contains("execution_id"));
}

TEST_F(TasksTest, ClaimAnswerThatIsNotTheRecordIsNoClaim) {
  std::string id = Seed();
  // Each body is valid JSON with status 200, so what fails is the shape: a number for the id, an
  // object for the id, and an array for the whole record.
  for (std::string body : {R"({"execution_id":42})", R"({"execution_id":{"id":"x"}})", "[1]"}) {
    gw.Script("POST", WsPath("/commands/{id}/claim"), {Answer::Status(200, body)});
    auto r = Claim(*client, ctx, id);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_TRUE(r.error().Is("json")) << r.error().message();
    // rfind with position 0 returns 0 only when the message starts with this text, so the detail
    // after the prefix is left open.
    EXPECT_EQ(r.error().message().rfind("认领的答复读不懂: json: ", 0), 0u) << r.error().message();
  }
  // Three failed reads in a row leave the client without an id for the task.
  EXPECT_EQ(client->ExecutionOf(id), "");
}

// A post the gateway took whose answer was lost on a kept-alive connection:
// libcurl sends a post that may be repeated once more, and the gateway's
// 409 to the copy of a result that arrived counts as its delivery; a
// release goes out on a connection of its own and is never repeated.
TEST_F(TasksTest, LostAnswersOfTakenPosts) {
  std::string id = ClaimNew();  // the connection is kept alive after this
  // The gateway carries out the post and then the connection breaks without an answer. The script
  // names this task's id, so the later tasks in the test are not affected.
  gw.Script("POST", WsPath("/commands/" + id + "/result"), {Answer::DropAnswer()});
  ResultReport rep;
  rep.verdict = "SUCCESS";
  // An empty error is false, so this expects success: the copy is answered 409, the record is
  // read, and it shows this very result.
  EXPECT_FALSE(ReportWithEvidence(*client, ctx, id, "done", "写好了", rep));
  EXPECT_EQ(RequestsTo("POST", "/result").size(), 2u) << "the copy was sent again and refused";
  EXPECT_EQ(gw.TaskJson(kWs, id)->at("status"), "done");

  // A 409 over a task that carries another result is a refusal.
  std::string other = ClaimNew();
  ASSERT_FALSE(ReportWithEvidence(*client, ctx, other, "failed", "没做成", rep));
  // The second post differs in status from the stored "failed", so CarriesResult says no and the
  // conflict is passed on.
  EXPECT_TRUE(IsConflict(ReportWithEvidence(*client, ctx, other, "done", "写好了", rep)));

  std::string third = ClaimNew();
  gw.Script("POST", WsPath("/commands/" + third + "/release"), {Answer::DropAnswer()});
  base::Error rel = Release(*client, ctx, third, "task_failure", "executor_shutdown", "codex", std::nullopt);
  EXPECT_TRUE(rel) << "the lost answer reaches the caller";
  // The caller must see a broken connection and not a 409, as a conflict would mean that a copy
  // had been sent.
  EXPECT_FALSE(IsConflict(rel)) << rel.message();
  EXPECT_EQ(RequestsTo("POST", "/release").size(), 1u) << "a release is never sent twice";
  // The release took effect although the caller got an error, which is the case a second copy
  // would run into.
  EXPECT_EQ(gw.TaskJson(kWs, third)->at("status"), "pending");
}

TEST_F(TasksTest, CarriesResultComparesWhatTheRecordShows) {
  std::string id = ClaimNew();
  const std::string exec = client->ExecutionOf(id);
  // Starts from a record that matches in full and applies one change, so each expectation below
  // tests a single comparison.
  auto rec = [&](auto change) {
    vocab::CommandPayload r;
    r.status = "done";
    r.claimed_by = kDevice;
    r.execution_id = exec;
    r.summary = "写好了";
    r.verdict = "SUCCESS";
    change(r);
    return CarriesResult(r, *client, id, "done", "写好了", "SUCCESS");
  };
  EXPECT_TRUE(rec([](vocab::CommandPayload&) {}));
  // Cleared fields are missing information and not a different result, so the record still counts
  // as carrying it.
  EXPECT_TRUE(rec([](vocab::CommandPayload& r) { r.summary.clear(); r.verdict.clear(); }));
  EXPECT_FALSE(rec([](vocab::CommandPayload& r) { r.status = "failed"; }));
  EXPECT_FALSE(rec([](vocab::CommandPayload& r) { r.claimed_by = "cli-other"; }));
  // Same device, same texts, other execution: the id alone must be enough to refuse.
  EXPECT_FALSE(rec([](vocab::CommandPayload& r) { r.execution_id = "exec-of-a-later-claim"; }));
  EXPECT_FALSE(rec([](vocab::CommandPayload& r) { r.summary = "别人的结论"; }));
  EXPECT_FALSE(rec([](vocab::CommandPayload& r) { r.verdict = "FAILED"; }));
  // The status is equal, both being empty, yet the answer is no: neither a remembered execution
  // nor a claiming device ties the record to this client.
  EXPECT_FALSE(CarriesResult(vocab::CommandPayload{}, *client, "never-claimed", "", "", ""));
}

TEST(ClaimSkipReasonTest, Texts) {
  // Blanks count as no reason, so the long explanation is expected and not an empty line on the
  // console.
  EXPECT_EQ(ClaimSkipReason("  "),
            "服务端没说原因（它这一轮拒绝了认领）。常见是别的设备先抢到了，但这台机器上只有一个执行体时不会是那个 —— "
            "拿命令 id 去管理台看它现在的状态");
  EXPECT_EQ(ClaimSkipReason(" 员工环境还没备齐 "), "员工环境还没备齐（与别的设备无关）—— 去员工卡上看它缺什么");
  // A reason without the known phrase comes back trimmed and otherwise unchanged.
  EXPECT_EQ(ClaimSkipReason(" 别人抢了 "), "别人抢了");
}

TEST(NarrowedToCeilingTest, AChildsGrantsStayWithinItsParentsCeiling) {
  DevicePerms p;
  p.effective = {{"read", true}, {"write", true}, {"exec", true}};
  // Filled with the same three grants, so the test would notice if just one of the two maps were
  // narrowed.
  p.task_effective = p.effective;
  p.pending = {"web"};
  const std::map<std::string, bool> read{{"read", true}};
  DevicePerms child = NarrowedToCeiling(p, std::vector<std::string>{"read"});
  EXPECT_EQ(child.effective, read);
  EXPECT_EQ(child.task_effective, read);
  // The pending list names "web", which lies outside the ceiling, and must stay: it holds requests
  // and not grants.
  EXPECT_EQ(child.pending, p.pending);
  // An empty ceiling takes away all three grants, whereas nullopt in the next check leaves them as
  // they were.
  EXPECT_TRUE(NarrowedToCeiling(p, std::vector<std::string>{}).effective.empty());
  EXPECT_EQ(NarrowedToCeiling(p, std::nullopt).effective, p.effective);
}

TEST_F(TasksTest, PermissionAndBoundaryRequests) {
  std::string id = ClaimNew();
  vocab::CapabilityNeed need;
  need.perm = "exec";
  need.klass = "build";
  need.evidence = "npm test";
  std::vector<vocab::CapabilityNeed> needs{need};
  auto ok = RequestTaskPermissions(*client, ctx, id, needs);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(*ok);
  // The need is written with the same ToJson as in the code under test, so this checks the
  // wrapping and not the field names of the need.
  EXPECT_EQ(LastBody("POST", "/permissions/request"), R"({"needs":[)" + base::WriteJson(vocab::ToJson(need)) + "]}");

  vocab::HardBoundaryFact boundary{true, "AppContainer", true};
  ASSERT_TRUE(RequestBoundaryAck(*client, ctx, id, "codex", needs, boundary).ok());
  // The call passes runtime, needs and boundary in that order; the text must have them sorted.
  EXPECT_EQ(LastBody("POST", "/boundary/request"), R"({"boundary":)" + base::WriteJson(vocab::ToJson(boundary)) +
                                                       R"(,"needs":[)" + base::WriteJson(vocab::ToJson(need)) +
                                                       R"(],"runtime":"codex"})");

  gw.Script("POST", WsPath("/commands/{id}/permissions/request"), {Answer::Error(409, "已在等待")});
  auto refused = RequestTaskPermissions(*client, ctx, id, needs);
  ASSERT_TRUE(refused.ok());
  // The 409 is expected as a plain false inside an ok result, while the 503 below must stay an
  // error.
  EXPECT_FALSE(*refused);
  gw.Script("POST", WsPath("/commands/{id}/boundary/request"), {Answer::Error(503, "忙")});
  EXPECT_EQ(HttpStatusOf(RequestBoundaryAck(*client, ctx, id, "codex", needs, boundary).error()), 503);
}

TEST_F(TasksTest, ProgressChangesAndLoopBodies) {
  std::string id = ClaimNew();
  // The claim made just before is on record too; without clearing it the check for no requests
  // would fail.
  gw.ClearRequests();
  // An empty batch and a null change set both report success, and the check after them shows that
  // nothing was sent.
  EXPECT_FALSE(PostProgress(*client, ctx, id, 7, {}));
  EXPECT_FALSE(PostChanges(*client, ctx, id, nullptr));
  EXPECT_TRUE(gw.Requests().empty());

  // The second line has an empty kind and detail, and both keys must be missing from its entry.
  // The entries keep the order kind, action, detail, while "lines" is sorted before "seq" outside.
  ASSERT_FALSE(PostProgress(*client, ctx, id, 7, {{"tool", "读文件", "a.go"}, {"", "想一想", ""}}));
  EXPECT_EQ(LastBody("POST", "/progress"),
            R"({"lines":[{"kind":"tool","action":"读文件","detail":"a.go"},{"action":"想一想"}],"seq":7})");

  vocab::ChangeSet cs = vocab::ChangeSet::Unavailable("没有 git");
  ASSERT_FALSE(PostChanges(*client, ctx, id, &cs));
  EXPECT_EQ(LastBody("POST", "/changes"), R"({"changes":)" + base::WriteJson(vocab::ToJson(cs)) + "}");

  vocab::LoopState loop;
  loop.turns = 2;
  loop.last_verdict = "SUCCESS";
  ASSERT_FALSE(PostLoopState(*client, ctx, id, loop));
  // The execution id comes from the claim above; the caller passes only the task id and the
  // ledger.
  EXPECT_EQ(LastBody("POST", "/loop"), R"({"execution_id":")" + client->ExecutionOf(id) + R"(","loop":)" +
                                           base::WriteJson(vocab::ToJson(loop)) + "}");
}

TEST_F(TasksTest, SaveLoopStatePrintsAndSwallowsFailures) {
  std::string id = ClaimNew();
  gw.Script("POST", WsPath("/commands/{id}/loop"), {Answer::Error(409, "不是你的执行")});
  // The call returns nothing, so the printed text is the one trace of the failure.
  SaveLoopState(*client, ctx, id, vocab::LoopState{});
  // The message names the method, the address and the status after the gateway's words, so the
  // expected address is built from the fake's base.
  EXPECT_EQ(out.str(), "  ⚠️ 主循环账本没写进服务端（不影响这一趟执行，但换台机器接手会从零开始）: 不是你的执行（POST " +
                           gw.base_url() + WsPath("/commands/" + id + "/loop") + " → 409）\n");
}

TEST_F(TasksTest, ChangesAnswerForms) {
  std::string id = Seed();
  std::string path = WsPath("/commands/{id}/changes");
  // The file "x" is present in four of the bodies, so the flags decide whether it is returned. The
  // third row holds has_changes false next to a "ready" state and must still yield the file.
  struct Case {
    std::string body;
    bool has;
  } cases[] = {
      {R"({"has_changes":false,"changes":{"files":[{"path":"x"}]}})", false},
      {R"({"changes_state":"unknown","changes":{"files":[{"path":"x"}]}})", false},
      {R"({"changes_state":"ready","has_changes":false,"changes":{"files":[{"path":"x"}]}})", true},
      {R"({"changes":{"files":[{"path":"x"}]}})", true},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    gw.Script("GET", path, {Answer::Status(200, c.body)});
    auto r = GetChanges(*client, ctx, id);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->changes.has_value(), c.has) << c.body;
    // The file is read only where one is expected, since an unset optional may not be
    // dereferenced.
    if (c.has) {
      EXPECT_EQ((*r->changes->files)[0].path, "x");
    }
  }
}

TEST_F(TasksTest, PermissionsReadForms) {
  // Granted without a task id, so the tiers belong to the device, and the read that follows must
  // send no query.
  gw.Grant(kWs, kDevice, {"read", "write"});
  auto device = PermissionsFor(*client, ctx);
  ASSERT_FALSE(device.error);
  EXPECT_EQ(device.perms.effective, (std::map<std::string, bool>{{"read", true}, {"write", true}}));
  EXPECT_EQ(RequestsTo("GET", "/permissions").back().query, "");

  // A task answer without task_effective keeps the device's map.
  gw.Script("GET", WsPath("/permissions"), {Answer::Status(200, R"({"effective":{"read":true},"pending":["exec"]})")});
  auto task = PermissionsFor(*client, ctx, "t 1");
  ASSERT_FALSE(task.error);
  EXPECT_EQ(task.perms.effective, (std::map<std::string, bool>{{"read", true}}));
  EXPECT_EQ(task.perms.pending, std::vector<std::string>{"exec"});
  // The space in the id has to arrive as a plus sign, which shows that the id was escaped for the
  // query.
  EXPECT_EQ(RequestsTo("GET", "/permissions").back().query, "task=t+1");

  gw.Script("GET", WsPath("/permissions"), {Answer::Status(200, R"({"effective":{"read":true},"task_effective":{"exec":true}})")});
  // Read is gone from the result, so the task map replaced the device's map and was not added to
  // it.
  EXPECT_EQ(PermissionsFor(*client, ctx, "t1").perms.effective, (std::map<std::string, bool>{{"exec", true}}));
  // An empty task map is final: the task gets nothing, whatever the device has.
  gw.Script("GET", WsPath("/permissions"),
            {Answer::Status(200, R"({"effective":{"read":true,"write":true,"exec":true},"task_effective":{}})")});
  EXPECT_TRUE(PermissionsFor(*client, ctx, "t1").perms.effective.empty());
  // A null is not a map, so it counts as missing and the device's grants stay, unlike the empty
  // object in the case before.
  gw.Script("GET", WsPath("/permissions"), {Answer::Status(200, R"({"effective":{"read":true},"task_effective":null})")});
  EXPECT_EQ(PermissionsFor(*client, ctx, "t1").perms.effective, (std::map<std::string, bool>{{"read", true}}));

  gw.Script("GET", WsPath("/permissions"), {Answer::Error(500, "x")});
  auto failed = PermissionsFor(*client, ctx);
  EXPECT_TRUE(failed.error);
  // A failed read must not look like a grant: the error is set and the map stays empty.
  EXPECT_TRUE(failed.perms.effective.empty());
}

TEST_F(TasksTest, CheckpointAndUnknownTask) {
  std::string id = Seed();
  // The record is stored in the fake directly, as the code under test can read checkpoints but has
  // no call to write one.
  gw.SetCheckpoint(kWs, id, Json{{"task_id", id}, {"attempt", 2}, {"files", {"a.go"}}});
  auto cp = GetCheckpoint(*client, ctx, id);
  ASSERT_TRUE(cp.ok()) << cp.error().message();
  EXPECT_EQ(cp->attempt, 2);
  EXPECT_EQ(cp->files, std::vector<std::string>{"a.go"});
  auto missing = CommandState(*client, ctx, "no-such-task");
  // The id passes the check and reaches the gateway, so the 404 is the gateway's answer and not a
  // local error.
  EXPECT_EQ(HttpStatusOf(missing.error()), 404);
}

TEST(UsageWireTest, DurationRounding) {
  using namespace std::chrono;
  // The three roundings in a row: 0.4 ms is raised to 1, nothing stays 0, and 2.9 ms is cut to 2.
  EXPECT_EQ(UsageWireOf({}, microseconds(400)).duration_ms, 1);
  EXPECT_EQ(UsageWireOf({}, nanoseconds(0)).duration_ms, 0);
  EXPECT_EQ(UsageWireOf({}, microseconds(2900)).duration_ms, 2);
  EXPECT_FALSE(UsageWireOf({}, seconds(1)).usage_observable);
  // Distinct values for the counts make a swapped pair of fields visible, and 3 seconds must
  // appear as 3000.
  EXPECT_EQ(base::WriteJson(ToJson(UsageWireOf({1, 2, 3, 4, 1.5}, seconds(3), true))),
            R"({"tokens_in":1,"tokens_out":2,"tokens_cache_read":3,"tokens_cache_write":4,"cost_usd":1.5,"duration_ms":3000,"usage_observable":true})");
}

}  // namespace
}  // namespace gateway
