/*
 * Checks the task views at two levels. The parsers, the phase lookup and the choice of a created
 * task are called directly with literal input; the routes are exercised over HTTP against a served
 * console whose `vantrel` is a shell script in a temporary folder. That script answers by its
 * exact arguments and logs each call, so the tests can also show that refused requests ran
 * nothing. The last test leaves the script out to see how a missing program is reported.
 */
#include "desktop/task_views.h"

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "desktop/test_util.h"

namespace desktop {
namespace {

using testing::OptionsFor;
using testing::ReadText;
using testing::Served;
using testing::TempDir;
using testing::WriteFakeVantrel;

// Without an HTTP answer the result is a JSON string, not an object. A body that is not JSON fails
// the test and yields an empty object. The HTTP status is not checked, so callers judge by the
// fields.
base::Json Get(Served& s, const std::string& path) {
  auto r = s.Client().Get(path);
  if (!r) return base::Json("no answer");
  auto parsed = base::ParseJson(r->body);
  if (!parsed.ok()) ADD_FAILURE() << path << ": " << r->status << " " << r->body;
  return parsed.ok() ? *parsed : base::Json::object();
}

// Sends the server's own origin, as a page served from it would; otherwise it treats answers as
// Get does.
base::Json Post(Served& s, const std::string& path, const std::string& body) {
  auto r = s.Client().Post(path, {{"Origin", s.Origin()}}, body, "application/json");
  if (!r) return base::Json("no answer");
  auto parsed = base::ParseJson(r->body);
  if (!parsed.ok()) ADD_FAILURE() << path << ": " << r->status << " " << r->body;
  return parsed.ok() ? *parsed : base::Json::object();
}

TEST(TaskPhase, TableCoversEveryStatusAndRecoveryShowsOnWorkingTasks) {
  EXPECT_EQ(TaskPhaseTableFault(), "");
  // The rows below hold references to these three views, so the views must stay alive through the
  // loop.
  RecoveryView plain, recovered, heartbeat;
  recovered.recoveries = 2;
  heartbeat.heartbeat_only = true;
  struct Case {
    const char* status;
    const RecoveryView& rec;
    const char* want;
  } cases[] = {
      {"claimed", plain, "WORKING"},      {"claimed", recovered, "RECOVERING"}, {" claimed ", heartbeat, "RECOVERING"},
      {"blocked", recovered, "QUEUED"},   {"waiting_approval", plain, "BLOCKED_HUMAN"},
      {"dependency_failed", plain, "FAILED"}, {"mystery", plain, ""},
  };
  // The rows cover trimming (" claimed "), a queued task whose recoveries must not change its
  // phase, and an unknown status that gives "".
  for (const auto& c : cases) EXPECT_EQ(TaskPhaseOf(c.status, c.rec), c.want) << c.status;
}

TEST(TaskDocuments, StatusDocumentGivesTheRecoveryView) {
  RecoveryView v;
  ASSERT_FALSE(ParseTaskStatus(R"({"schema":1,"id":"t1","status":"claimed","recoveries":0,"progress_known":true,
                                   "last_heartbeat":null,"last_progress":null})",
                               &v));
  // Null times count as zero, and with progress known that means the task never ran, even though
  // its status is "claimed".
  EXPECT_TRUE(v.never_ran);
  EXPECT_FALSE(v.heartbeat_only);
  EXPECT_EQ(v.last_heartbeat, "—");
  EXPECT_EQ(v.last_progress, "—");
  EXPECT_EQ(v.parse_warning_code, "");

  ASSERT_FALSE(ParseTaskStatus(R"({"schema":1,"progress_known":true,"last_heartbeat":"2026-12-17T10:00:00Z",
                                   "last_progress":null})",
                               &v));
  EXPECT_TRUE(v.heartbeat_only);
  EXPECT_FALSE(v.never_ran);
  // The expected text is made by the same function because the printed hour depends on the time
  // zone of the machine running the test.
  EXPECT_EQ(v.last_heartbeat, StampOrDash(*base::ParseRFC3339("2026-12-17T10:00:00Z")));
  // The second document has no `status` key: that is a warning on a view that still reads, not a
  // failure.
  EXPECT_EQ(v.parse_warning_code, "status_recovery");
  EXPECT_FALSE(v.ToJson().contains("status"));

  // Another schema, or a field of the wrong type, reads like no JSON: only raw.
  Failure f = ParseTaskStatus(R"({"schema":2,"status":"done"})", &v);
  EXPECT_EQ(f.code, "not_json");
  EXPECT_EQ(f.args, (std::vector<std::string>{"task status --json", "schema=2 want=1"}));
  // Although the document says "done", nothing but `raw` survives a refused schema, and the values
  // of the earlier parse are gone too.
  EXPECT_EQ(v.status, "");
  EXPECT_EQ(v.raw, R"({"schema":2,"status":"done"})");
  EXPECT_EQ(ParseTaskStatus(R"({"schema":1,"recoveries":"two"})", &v).code, "not_json");
}

// Separates a missing `files_touched` from a null one: both read as "unreported", but the missing
// key has the note "unparsed" and the warning "files".
TEST(TaskDocuments, ResultDocumentTellsUnreportedFromUnparsed) {
  struct Case {
    const char* doc;
    const char* touched;
    const char* note;
    const char* warning;
  } cases[] = {
      {R"({"schema":1,"status":"done"})", "unreported", "unparsed", "files"},
      {R"({"schema":1,"status":"done","files_touched":null})", "unreported", "unreported", ""},
      {R"({"schema":1,"status":"done","files_touched":true})", "changed", "changed", ""},
      {R"({"schema":1,"files_touched":false})", "unchanged", "unchanged", "status_result"},
  };
  for (const auto& c : cases) {
    ResultView v;
    ASSERT_FALSE(ParseTaskResult(c.doc, &v)) << c.doc;
    EXPECT_EQ(v.files_touched, c.touched) << c.doc;
    EXPECT_EQ(v.files_touched_note_code, c.note) << c.doc;
    EXPECT_EQ(v.parse_warning_code, c.warning) << c.doc;
    // None of the rows names a machine, so each shows the dash.
    EXPECT_EQ(v.machine, "—") << c.doc;
    EXPECT_EQ(v.artifact_gap_code, "artifact") << c.doc;
  }
  ResultView v;
  EXPECT_EQ(ParseTaskResult("错误: 找不到任务", &v).code, "not_json");
  EXPECT_EQ(v.artifact_gap_code, "artifact");
  // The words for `files_touched` are set after a successful read, so a failed one leaves "" and
  // not "unreported".
  EXPECT_EQ(v.files_touched, "");
}

// The rows go from one new id, through none, to two new ids where the output has to decide. Blank
// and padded ids are included because the lists are trimmed before they are compared.
TEST(TaskCreation, PicksTheNewTaskOrSaysItCannotTell) {
  struct Case {
    const char* name;
    std::vector<std::string> before, after;
    std::string output;
    CreatedTask want;
  } cases[] = {
      {"one new", {"aaaa1111"}, {"aaaa1111", " bbbb2222 "}, "", {"bbbb2222", "created"}},
      {"none new", {"aaaa1111"}, {"aaaa1111", ""}, "", {"", "not_found"}},
      {"two new, output names one", {}, {"ffff0000aa", "cccc1111bb"}, "✓ 已派出 ffff0000 给员工", {"ffff0000aa", "created"}},
      {"two new, output names neither", {}, {"ffff0000aa", "cccc1111bb"}, "已派出 12345678", {"", "ambiguous"}},
      {"digits inside a longer word do not count", {}, {"ffff0000aa", "cccc1111bb"}, "xffff0000", {"", "ambiguous"}},
  };
  for (const auto& c : cases) {
    CreatedTask got = PickCreatedTask(c.before, c.after, c.output);
    EXPECT_EQ(got.id, c.want.id) << c.name;
    EXPECT_EQ(got.outcome, c.want.outcome) << c.name;
  }
}

TEST(TaskRoutes, RunViewCreationApprovalsAndLists) {
  TempDir d;
  std::string diff;
  for (int i = 0; i < 6667; ++i) diff += "改";  // 20001 bytes: the cut falls inside a character
  testing::WriteText(d / "diff.txt", diff);
  // The exact `abc123` patterns must stand before the wider "task status"* one, since the shell
  // takes the first match. The counter file `n` makes the first `task list --json` print one task
  // and later ones two, so a request that lists tasks before the creation below would spoil the
  // difference.
  WriteFakeVantrel(d.path(), R"(D=')" + d.path() + R"('
case "$*" in
  "task status abc123 --json") echo '{"schema":1,"id":"abc123","status":"claimed","recoveries":2,"progress_known":true,"last_heartbeat":null,"last_progress":null}';;
  "task result abc123 --json") echo '{"schema":1,"id":"abc123","status":"claimed","files_touched":null}';;
  "task diff abc123") cat "$D/diff.txt";;
  "task status"*) echo "错误: 找不到任务"; exit 1;;
  "task list --json")
    n=$(cat "$D/n" 2>/dev/null || echo 0); echo $((n+1)) > "$D/n"
    if [ "$n" = 0 ]; then echo '{"tasks":[{"id":"aaaa1111"}]}'; else echo '{"tasks":[{"id":"aaaa1111"},{"id":"bbbb2222"}]}'; fi;;
  "task run --employee 小王 -x fix it") echo "✓ 已派出 bbbb2222";;
  "approval list --json") echo 'not json';;
  "approval list") echo "没有待批的事";;
  *) echo "unexpected $*"; exit 3;;
esac)");
  Served s(OptionsFor(d.path()));
  ASSERT_TRUE(s.ok());

  // The encoded spaces must be trimmed, or the script would not recognise the id and would fail
  // the status command.
  base::Json run = Get(s, "/api/task/run?id=%20abc123%20");
  EXPECT_EQ(run["phase"], "RECOVERING");
  EXPECT_EQ(run["phase_known"], true);
  // The times are null while `recoveries` is 2, so RECOVERING above comes from the count and not
  // from a heartbeat.
  EXPECT_EQ(run["recovery"]["never_ran"], true);
  EXPECT_EQ(run["result"]["files_touched"], "unreported");
  const std::string got_diff = run["diff"];
  EXPECT_TRUE(base::ValidUTF8(got_diff));
  // 6666 whole characters take 19998 bytes and the next would pass 20000, so the cut falls back to
  // a character boundary before the mark is added.
  EXPECT_EQ(got_diff, base::ClipBytes(diff, 20000) + "…");
  ASSERT_EQ(run["gaps"].size(), 4u);
  EXPECT_EQ(run["gaps"][3]["cell"], "artifacts");

  // A task the command line cannot find: empty views, never error fields.
  base::Json missing = Get(s, "/api/task/run?id=zzz");
  EXPECT_FALSE(missing.contains("phase"));
  EXPECT_EQ(missing["phase_known"], false);
  // Empty although the command printed a message: the run view drops the text of a failed status.
  EXPECT_EQ(missing["recovery"]["raw"], "");
  EXPECT_FALSE(missing.contains("error"));
  // The recovery route shows the command's own words.
  base::Json rec = Get(s, "/api/task/recovery?id=zzz");
  EXPECT_EQ(rec["error"], "错误: 找不到任务");

  EXPECT_EQ(Get(s, "/api/task/result?id=%20")["error_code"], "missing_task_id");
  EXPECT_EQ(Get(s, "/api/task?id=--json")["error_code"], "bad_argument");
  // An action written in capitals is the status.
  base::Json shown = Get(s, "/api/task?id=zzz&action=DIFF");
  EXPECT_EQ(shown["action"], "status");
  // The command's words are passed on in `out` even though it exited with 1.
  EXPECT_EQ(shown["out"], "错误: 找不到任务");

  // The text begins with "-" but contains spaces, so it is accepted. The script matches it only
  // when it arrives trimmed, as the last argument after the employee.
  base::Json created = Post(s, "/api/task/create", R"({"text":" -x fix it ","employee":"小王"})");
  EXPECT_EQ(created["outcome_code"], "created") << created.dump();
  // The first list had one task and the second had two, so the id comes from the difference.
  EXPECT_EQ(created["task_id"], "bbbb2222");
  EXPECT_EQ(created["raw"], "✓ 已派出 bbbb2222");
  EXPECT_EQ(Post(s, "/api/task/create", R"({"text":"  "})")["outcome_code"], "empty_text");
  base::Json flag = Post(s, "/api/task/create", R"({"text":"--help"})");
  EXPECT_EQ(flag["outcome_code"], "cli_failed");
  EXPECT_EQ(flag["error_code"], "bad_argument");

  EXPECT_EQ(Post(s, "/api/approval/act", R"({"id":"a1","verb":"Approve"})")["error_code"], "bad_approval_args");
  base::Json approvals = Get(s, "/api/approvals");
  // The JSON command exits normally with text that is not JSON, which sends the route to the text
  // command. Comparing the whole object shows that no error field is added.
  EXPECT_EQ(approvals, base::Json::parse(R"({"out":"没有待批的事"})"));

  // Nothing ran for the refused requests.
  const std::string calls = ReadText(d / "calls");
  // The script logs its arguments before it does anything else, so a word missing from the log
  // means no command was run with it.
  EXPECT_EQ(calls.find("Approve"), std::string::npos);
  EXPECT_EQ(calls.find("--help"), std::string::npos);
  EXPECT_EQ(calls.find("task result --json"), std::string::npos);
}

// The temporary folder holds no `vantrel` and the search path is empty, so each run fails in the
// bridge. Creation still gets past its failed first list and reports the failure of the run
// itself.
TEST(TaskRoutes, WithoutVantrelCreationAndListsSayCliNotFound) {
  TempDir d;
  Served s(OptionsFor(d.path()));
  ASSERT_TRUE(s.ok());
  base::Json created = Post(s, "/api/task/create", R"({"text":"fix it"})");
  EXPECT_EQ(created["outcome_code"], "cli_failed");
  EXPECT_EQ(created["error_code"], "cli_not_found");
  // A code without arguments still carries an empty array, not a missing key.
  EXPECT_EQ(created["error_args"], base::Json::array());
  // List routes use the prefix `err`, while the result route and creation use `error`; the page
  // has to read the matching names.
  EXPECT_EQ(Get(s, "/api/tasks")["err_code"], "cli_not_found");
  EXPECT_EQ(Get(s, "/api/task/result?id=abc")["error_code"], "cli_not_found");
  // The artifact code is present on the failing path too.
  EXPECT_EQ(Get(s, "/api/task/result?id=abc")["artifact_gap_code"], "artifact");
}

}  // namespace
}  // namespace desktop
