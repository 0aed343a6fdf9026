/*
 * Checks how task records are read from JSON, queried and written back. Single records pass
 * through Decode, which wraps DecodeTask, or straight through FromJson; lists pass through
 * DecodeTaskListAnswer, which yields the records it could read and one error. Two later list tests
 * switch on the fast JSON reader and repeat their work while a base::OrderedJsonReading object is
 * alive, since both ways must give the same records and the same first error. The closing group
 * checks the JSON of the smaller records that travel with a task.
 */
#include "vocab/task.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

#include "base/fast_json_library.h"
#include "base/json_fast.h"

namespace vocab {
namespace {

// A failed decode is recorded as a test failure and yields a default record, so the caller goes on
// with empty fields instead of dereferencing a result that holds no value.
CommandPayload Decode(const std::string& text) {
  auto t = DecodeTask(text);
  EXPECT_TRUE(t.ok()) << text << ": " << t.error().message();
  return t.ok() ? *t : CommandPayload{};
}

TEST(Task, AttemptsFallBackToRecoveries) {
  // The older count fills in for a missing attempts: 2 alone gives 2, while an explicit 5 beside
  // it stays 5.
  EXPECT_EQ(Decode(R"({"recoveries":2})").attempts, 2);
  EXPECT_EQ(Decode(R"({"recoveries":2,"attempts":5})").attempts, 5);
  EXPECT_EQ(Decode(R"({"recoveries":0})").attempts, 0);
}

TEST(Task, StringIsOneLineWithThreeKeys) {
  CommandPayload t;
  t.id = "t1";
  t.status = "pending";
  t.text = "say \"hi\"\n<now>";
  t.summary = "not shown";
  EXPECT_EQ(t.String(), R"({"ID":"t1","Status":"pending","Text":"say \"hi\"\n\u003cnow\u003e"})");
}

TEST(Task, OpenStatuses) {
  for (const char* s : {"pending", "claimed", "blocked", "runtime_unavailable", "waiting_approval"}) {
    CommandPayload t;
    t.status = s;
    EXPECT_TRUE(t.Open()) << s;
  }
  // Statuses are compared with their case, so "Pending" is not open, and neither is a record
  // without a status.
  for (const char* s : {"done", "failed", "Pending", ""}) {
    CommandPayload t;
    t.status = s;
    EXPECT_FALSE(t.Open()) << s;
  }
}

TEST(Task, ParentAndGoal) {
  // The parent field holds only blanks here and counts as missing, so the marker line supplies p1.
  // The goal is the text without the marker line and without the line breaks around it.
  CommandPayload t = Decode(R"({"text":"fix it\n[marrowbay:parent=p1 perms=read]\n","parent_task":"  "})");
  EXPECT_EQ(t.ParentTaskID(), "p1");
  EXPECT_EQ(t.GoalText(), "fix it");
  // A field with content wins over the marker and is trimmed before use.
  t.parent_task = " p2 ";
  EXPECT_EQ(t.ParentTaskID(), "p2");
}

TEST(Task, CeilingFieldFirstMarkerSecond) {
  using V = std::vector<std::string>;
  // In this raw string \n is a JSON escape. The decoder turns it into the line break that puts the
  // marker on a line of its own.
  const std::string marker = R"("text":"go\n[marrowbay:parent=p perms=read,write]")";
  struct Case {
    std::string json;
    // An empty list and nullopt are different answers: the first is a ceiling that allows nothing,
    // the second means that neither the field nor the marker stated one. A null field counts as
    // not stated, so the marker's read and write apply.
    Ceiling want;
  } cases[] = {
      {"{" + marker + R"(,"perm_ceiling":["read"]})", V{"read"}},
      // An empty ceiling in the field allows nothing; the marker cannot widen it.
      {"{" + marker + R"(,"perm_ceiling":[]})", V{}},
      {"{" + marker + R"(,"perm_ceiling":["]"]})", V{}},
      {"{" + marker + R"(,"perm_ceiling":null})", V{"read", "write"}},
      {"{" + marker + "}", V{"read", "write"}},
      {R"({"text":"go\n[marrowbay:parent=p]"})", std::nullopt},
      {R"({"text":"go"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.json).PermCeiling(), c.want) << c.json;
}

TEST(Task, EmptyCeilingIsWrittenAsEmptyList) {
  CommandPayload t;
  // The optional is set but its list is empty. The key has to be written, because a record without
  // it reads back as having no ceiling in the field, and a marker in the text could then supply a
  // wider one.
  t.perm_ceiling = std::vector<std::string>{};
  std::string out = base::WriteJson(ToJson(t));
  EXPECT_NE(out.find(R"("perm_ceiling":[])"), std::string::npos) << out;
  t.perm_ceiling.reset();
  EXPECT_EQ(base::WriteJson(ToJson(t)).find("perm_ceiling"), std::string::npos);
}

TEST(Task, RuntimeStillExcludedUsesRowsBeforeTriedList) {
  // claude stands only in the tried list and codex only in a row. Once there are rows they decide
  // alone, so claude is free again although it was tried.
  CommandPayload t = Decode(
      R"({"tried_runtimes":["claude"],"runtime_exclusions":[{"runtime":"codex","class":"unknown","at":"2026-12-14T00:00:00Z","recovery_condition":"x"}]})");
  // This is 2027-01-15 08:00 UTC, a month after the row was made. The row names no retry time, and
  // its age alone does not end the exclusion.
  base::Time now = base::Time::FromUnix(1800000000, 0);
  EXPECT_FALSE(t.RuntimeStillExcluded("claude", now));
  EXPECT_TRUE(t.RuntimeStillExcluded("codex", now));
}

TEST(Task, GoldenRoundTrip) {
  // The keys stand in the order the writer uses, and fields the writer would omit are absent,
  // because the last check compares the whole text. A field added to the writer needs its place
  // here too.
  const std::string golden =
      R"({"id":"t1","workspace_id":"w1","text":"do it","issued_by":"phone","issued_at":"2026-12-14T09:30:00+08:00",)"
      R"("status":"claimed","claimed_by":"cli-host","claimed_at":"2026-12-14T01:31:00Z",)"
      R"("blocked_actions":[{"action":"rm -rf x","verdict":"never_granted","scope_violation":true}],)"
      R"("failure_kind":"quota","execution_id":"e9","recoveries":1,"attempts":2,)"
      R"("depends_on":["t0"],"parent_task":"p","perm_ceiling":["read"],"files_touched":false,"turn_intent":"answer",)"
      R"("loop":{"turns":2,"updated_at":"2026-12-14T01:32:00Z"},)"
      R"("attempt_usage":[{"attempt":1,"runtime":"codex","tokens_in":10,"tokens_out":20,"tokens_cache_read":0,)"
      R"("tokens_cache_write":0,"cost_usd":0.25,"duration_ms":1500,"usage_observable":true,"outcome":"ok","at":"2026-12-14T01:33:00Z"}],)"
      R"("tried_runtimes":["claude"],)"
      R"("runtime_exclusions":[{"runtime":"claude","class":"rate_limit","at":"2026-12-14T01:34:00Z"}],)"
      R"("follow_ups":["also x"],"next_actions":[{"id":"a","label":"Retry","args":{"a":"1","b":"2"}}],)"
      R"("result_summary":{"did":"d","changes":["f.go"],"tested":true},"choices":[{"id":"c","label":"C"}]})";
  CommandPayload t = Decode(golden);
  EXPECT_EQ(t.claimed_by, "cli-host");
  // The first check is on the optional, the second on the value inside. A stated false must be
  // told apart from a missing answer, and must be written again.
  ASSERT_TRUE(t.files_touched);
  EXPECT_FALSE(*t.files_touched);
  EXPECT_TRUE(t.turn_intent.IsAnswer());
  ASSERT_TRUE(t.loop);
  EXPECT_EQ(t.loop->turns, 2);
  EXPECT_EQ(t.next_actions.at(0).args.at("b"), "2");
  // Equality of the full text also shows that issued_at keeps its +08:00 offset instead of moving
  // to UTC, and that zero cache token counts stay in a usage row.
  EXPECT_EQ(base::WriteJson(ToJson(t)), golden);
}

TEST(Task, HostileJsonIsAnErrorAndLeavesTheRecord) {
  // Each text is valid JSON of the wrong shape for a task: a wrong type at the top or inside a
  // nested record, a fraction or an out-of-range number for an integer, or a time that cannot be
  // read. 99999999999 is beyond 32 bits, and 18446744073709551615 is the largest unsigned 64-bit
  // value.
  const char* bad[] = {
      R"({"id":5})",
      R"({"attempts":"3"})",
      R"({"attempts":1.5})",
      R"({"attempts":99999999999})",
      R"({"attempts":-99999999999})",
      R"({"recoveries":18446744073709551615})",
      R"({"issued_at":"yesterday"})",
      R"({"issued_at":12})",
      R"({"perm_ceiling":"read"})",
      R"({"perm_ceiling":[1]})",
      R"({"files_touched":"yes"})",
      R"({"loop":[]})",
      R"({"loop":{"turns":"x"}})",
      R"({"loop":{"plan":{"steps":{}}}})",
      R"({"blocked_actions":[1]})",
      R"({"next_actions":[{"args":{"a":1}}]})",
      R"({"result_summary":"done"})",
      R"({"runtime_exclusions":[{"retry_after":false}]})",
      R"([])",
      R"("text")",
      R"(42)",
  };
  for (const char* text : bad) {
    CommandPayload t;
    // A known id set beforehand shows whether a failing decode wipes the record it was given.
    t.id = "keep";
    auto j = base::ParseJson(text);
    // Parsing has to succeed first, so that the failure below can only come from FromJson.
    ASSERT_TRUE(j.ok()) << text;
    base::Error err = FromJson(*j, &t);
    EXPECT_FALSE(err.ok()) << text;
    EXPECT_EQ(t.id, "keep") << text;
  }
}

TEST(Task, NullsLeaveZeroValues) {
  // A null field leaves its default, and so does a null inside a container, but the element itself
  // is kept. [null,"a"] therefore gives two entries, an empty one and "a", and the null action
  // still counts as one. Unknown keys are skipped with everything below them.
  CommandPayload t = Decode(
      R"({"id":null,"attempts":null,"loop":null,"claimed_at":null,"perm_ceiling":null,"files_touched":null,)"
      R"("blocked_actions":[null],"depends_on":[null,"a"],"next_actions":[{"args":{"k":null}}],"unknown_key":{"deep":[1,2]}})");
  EXPECT_EQ(t.id, "");
  EXPECT_FALSE(t.loop);
  EXPECT_FALSE(t.claimed_at);
  EXPECT_FALSE(t.perm_ceiling);
  EXPECT_FALSE(t.files_touched);
  ASSERT_EQ(t.blocked_actions.size(), 1u);
  EXPECT_EQ(t.depends_on, (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(t.next_actions.at(0).args.at("k"), "");
  // A whole document of null is accepted as well, unlike the list, text and number in the test
  // above.
  EXPECT_TRUE(DecodeTask("null").ok());
}

TEST(Task, ListKeepsGoodRecordsAndReportsTheFirstBadOne) {
  // Two of the four records are bad. The good ones keep their order, and the reading goes on after
  // the first failure.
  TaskList list = DecodeTaskListAnswer(R"({"commands":[{"id":"a"},{"id":7},{"id":"c"},{"attempts":"x"}]})");
  ASSERT_EQ(list.tasks.size(), 2u);
  EXPECT_EQ(list.tasks[0].id, "a");
  EXPECT_EQ(list.tasks[1].id, "c");
  EXPECT_FALSE(list.error.ok());
  // The message names the field and the value 7 from the second record; the later failure on
  // attempts does not replace it.
  EXPECT_EQ(list.error.message(), "json: 字段 \"id\" 应是文本，收到的是数字 7");

  // A null list counts as empty and is no error. An object in its place, a top-level array and a
  // text that breaks off are errors.
  EXPECT_TRUE(DecodeTaskListAnswer(R"({"commands":null})").error.ok());
  EXPECT_TRUE(DecodeTaskListAnswer(R"({})").tasks.empty());
  EXPECT_FALSE(DecodeTaskListAnswer(R"({"commands":{}})").error.ok());
  EXPECT_FALSE(DecodeTaskListAnswer(R"([1,2])").error.ok());
  EXPECT_FALSE(DecodeTaskListAnswer("{\"commands\":[").error.ok());
}

TEST(Task, HugeListsDecode) {
  std::string body = R"({"commands":[)";
  for (int i = 0; i < 5000; ++i) {
    if (i) body += ",";
    // Ids run from t0 to t4999, so the last one shows that the list arrived whole and in order.
    body += R"({"id":"t)" + std::to_string(i) + R"(","depends_on":["a","b","c"],"tried_runtimes":["x"]})";
  }
  body += "]}";
  TaskList list = DecodeTaskListAnswer(body);
  EXPECT_TRUE(list.error.ok());
  // The count is asserted, not just expected, because back() on an empty vector is undefined.
  ASSERT_EQ(list.tasks.size(), 5000u);
  EXPECT_EQ(list.tasks.back().id, "t4999");
}

// A task list read from the fast reader's document decodes to the same
// records and the same first error as one read from the ordered document.
TEST(Task, ListFromFastDocumentMatchesOrderedDocument) {
  // One record gathers the values on which two readers could differ: a surrogate pair, fractional
  // seconds with an offset, a null in a list, an empty ceiling and an args object that repeats the
  // key k.
  const std::string full =
      R"({"id":"t1","workspace_id":"ws","text":"修复 \ud83d\ude00\n[marrowbay:parent=p perms=read]","issued_by":"phone",)"
      R"("issued_at":"2026-12-14T09:30:00.123456+08:00","status":"pending","recoveries":2,"depends_on":["a",null],)"
      R"("perm_ceiling":[],"files_touched":false,"turn_intent":"answer","loop":{"turns":3,"plan":{"revision":2,)"
      R"("steps":[{"n":1,"text":"s","state":"done"}]},"updated_at":"2026-12-14T09:31:00Z"},"tried_runtimes":["claude"],)"
      R"("runtime_exclusions":[{"runtime":"codex","class":"rate_limit","at":"2026-12-14T09:00:00Z"}],)"
      R"("attempt_usage":[{"attempt":1,"tokens_in":1200,"cost_usd":0.0123,"usage_observable":true}],)"
      R"("next_actions":[{"id":"a","args":{"k":"1","k":"2","j":null}}],"result_summary":{"did":"d","tested":true}})";
  // The bodies vary duplicate keys, key case, several errors in one list, odd elements and a wrong
  // top level.
  const std::string bodies[] = {
      R"({"commands":[)" + full + "," + full + "]}",
      R"({"commands":[{"ID":"upper","id":"lower","Id":"mixed","id":"again"},{"Status":"claimed","STATUS":"done"}]})",
      R"({"commands":[{"id":"a"},{"id":7},{"attempts":"x"},{"loop":{"turns":"x"}},{"issued_at":"yesterday"}]})",
      R"({"commands":[{"next_actions":[{"args":{"a":1,"a":"ok"}}]},{"recoveries":18446744073709551615}]})",
      R"({"commands":[null,[],"x",{"perm_ceiling":null,"files_touched":null}]})",
      R"({"commands":{"id":"x"}})",
      R"({"commands":null,"commands":[{"id":"last"}]})",
      R"({"Commands":[{"id":"other case"}]})",
      R"([{"id":"x"}])",
      "null",
  };
  // The dump starts with the error message, so one comparison covers both error and records.
  // attempts is added as a number of its own, independent of how the writer treats that key.
  auto dump = [](const TaskList& list) {
    std::string s = list.error.message();
    for (const auto& t : list.tasks) s += "\n" + base::WriteJson(ToJson(t)) + " " + std::to_string(t.attempts);
    return s;
  };
  base::UseFastJsonReader();
  for (const auto& body : bodies) {
    TaskList fast = DecodeTaskListAnswer(body);
    TaskList ordered;
    {
      // The object lives only in this block. It must be gone before the next body, whose first
      // decode is meant to use the fast reader.
      base::OrderedJsonReading ordered_only;
      ordered = DecodeTaskListAnswer(body);
    }
    EXPECT_EQ(dump(fast), dump(ordered)) << body;
  }
  TaskList dup = DecodeTaskListAnswer(bodies[1]);
  ASSERT_EQ(dup.tasks.size(), 2u);
  // "id" keeps its first place (second) with its last value; "Id" comes after it.
  EXPECT_EQ(dup.tasks[0].id, "mixed");
  // Neither key is spelled status, yet both match it without regard to case, and the later one
  // sets the value.
  EXPECT_EQ(dup.tasks[1].status, "done");
}

// Every record of a list decodes as the record decoder alone decodes it
// (FromJson): kept with the same fields when that succeeds, left out when
// it fails, with its error as the list's first error.
TEST(Task, ListRecordsDecodeAsTheRecordDecoderDoes) {
  // Good and bad records are mixed on purpose. Integer limits stand next to the value one past
  // them, such as 2147483647 and 2147483648. One key starts with U+017F, which case folding maps
  // to s, and one record holds bytes that are not valid UTF-8.
  std::vector<std::string> records = {
      R"({"id":"t1","workspace_id":"ws","text":"修复\n[marrowbay:parent=p perms=read]","issued_by":"phone",)"
      R"("issued_at":"2026-12-14T09:30:00.123456+08:00","status":"pending","claimed_by":"d","claimed_at":"2026-12-14T09:31:00Z",)"
      R"("summary":"s","error":"e","error_for_model":"m","blocked_actions":[{"action":"rm","verdict":"deny"},null],)"
      R"("waiting_on":"w","failure_kind":"k","failure_next_step":"n","last_failure":"l","last_failure_for_model":"lm",)"
      R"("execution_id":"x","recoveries":2,"runtime_switches":1,"infra_retries":3,"attempts":0,)"
      R"("completed_at":null,"queued_at":"2026-12-14T09:29:00Z","employee_id":"e1","acceptance_test_id":"a1",)"
      R"("depends_on":["a",null],"parent_task":"p","perm_ceiling":[],"files_touched":false,"turn_intent":"answer",)"
      R"("delivered_earlier_turn":true,"loop":{"turns":3,"plan":{"revision":2,"steps":[{"n":1,"text":"s","state":"done"}]}},)"
      R"("ran_runtime":"claude","attempt_usage":[{"attempt":1,"tokens_in":1200,"cost_usd":0.0123}],"verdict":"ok",)"
      R"("tried_runtimes":["claude"],"runtime_exclusions":[{"runtime":"codex","class":"rate_limit","at":"2026-12-14T09:00:00Z"}],)"
      R"("archived_at":"2026-12-14T10:00:00Z","deleted_at":null,"control":"pause","paused_at":"2026-12-14T10:01:00Z",)"
      R"("follow_ups":["f"],"cancelled_at":null,"accepted_at":"2026-12-14T10:02:00Z",)"
      R"("next_actions":[{"id":"a","args":{"k":"1"}}],"result_summary":{"did":"d","tested":true},)"
      R"("continuation_state":"c","choices":[{"id":"b"}]})",
      R"({})",
      R"(null)",
      R"([])",
      R"("x")",
      R"({"id":"a","id":"b"})",
      R"({"id":"a","ID":"b"})",
      R"({"Status":"claimed","status":"pending"})",
      "{\"\xc5\xbftatus\":\"done\"}",
      "{\"id\":\"\xff\xfe\",\"text\":\"\xc0\xaf\"}",
      R"({"attempts":2147483647,"recoveries":-2147483648})",
      R"({"attempts":2147483648})",
      R"({"recoveries":-2147483649})",
      R"({"attempts":1.0})",
      R"({"attempts":18446744073709551615})",
      R"({"attempts":-0})",
      R"({"attempts":1e300})",
      R"({"attempts":null,"recoveries":3})",
      R"({"issued_at":"yesterday"})",
      R"({"issued_at":5})",
      R"({"claimed_at":"2026-13-01T00:00:00Z"})",
      R"({"perm_ceiling":null})",
      R"({"perm_ceiling":[null,"read"]})",
      R"({"perm_ceiling":[1]})",
      R"({"perm_ceiling":"read"})",
      R"({"depends_on":{"a":1}})",
      R"({"depends_on":[true]})",
      R"({"files_touched":"yes"})",
      R"({"files_touched":null})",
      R"({"delivered_earlier_turn":null})",
      R"({"delivered_earlier_turn":0})",
      R"({"loop":[]})",
      R"({"loop":{"turns":"x"}})",
      R"({"blocked_actions":{}})",
      R"({"blocked_actions":[1]})",
      R"({"attempt_usage":[{"tokens_in":"x"}]})",
      R"({"runtime_exclusions":[{"at":"x"}]})",
      R"({"runtime_exclusions":[{"retry_after":null,"class":"quota_exhausted"},null]})",
      R"({"runtime_exclusions":[{"Class":"x"}]})",
      R"({"runtime_exclusions":[{"retry_after":"soon"}]})",
      R"({"loop":{"plan":{"steps":[{"n":"1"}]}}})",
      R"({"loop":{"plan":{"steps":[null,{"n":2,"text":"t","state":"done"}],"truncated":true}}})",
      R"({"loop":{"plan":null,"updated_at":null,"exec_verified":true}})",
      R"({"loop":{"plan":[]}})",
      R"({"loop":{"Turns":3}})",
      R"({"loop":{"context_tokens":9223372036854775807,"turns":2147483647}})",
      R"({"loop":{"turns":2147483648}})",
      R"({"loop":{"context_tokens":1.5}})",
      R"({"attempt_usage":[{"cost_usd":"x"}]})",
      R"({"attempt_usage":[{"cost_usd":1,"tokens_in":-5,"duration_ms":null}]})",
      R"({"attempt_usage":[null,{"attempt":2147483648}]})",
      R"({"attempt_usage":[{"at":"2026-12-14T09:00:00.5-07:00","outcome":"ok","usage_observable":"yes"}]})",
      R"({"next_actions":[{"args":{"a":1,"a":"ok"}}]})",
      R"({"result_summary":[]})",
      R"({"choices":null,"next_actions":null,"result_summary":null,"loop":null})",
      R"({"turn_intent":5})",
      R"({"unknown":{"deep":[[[[[[[[[[1]]]]]]]]]]},"big":123456789012345678901234567890})",
  };
  // The deep value sits under an unknown key: 120 arrays are opened and closed, and the outer
  // brace follows when the record is added.
  std::string nested = R"({"id":"deep","x":)";
  for (int i = 0; i < 120; ++i) nested += "[";
  for (int i = 0; i < 120; ++i) nested += "]";
  records.push_back(nested + "}");
  auto dump = [](const CommandPayload& t) { return base::WriteJson(ToJson(t)) + " " + std::to_string(t.attempts); };
  base::UseFastJsonReader();
  for (bool ordered : {false, true}) {
    // The optional lets the second pass create the object conditionally and still keep it until
    // the end of the pass. A plain local inside the if would be destroyed at once.
    std::optional<base::OrderedJsonReading> only;
    if (ordered) only.emplace();
    std::string body = R"({"commands":[)";
    for (std::size_t i = 0; i < records.size(); ++i) body += (i ? "," : "") + records[i];
    body += "]}";
    TaskList list = DecodeTaskListAnswer(body);
    // The same body is read again under the same reader setting, and its records are decoded one
    // by one to form the expected result.
    base::JsonDoc doc = base::ReadJson(body);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    std::vector<std::string> want;
    base::Error first;
    for (base::JsonView e : doc.root()["commands"]) {
      CommandPayload t;
      // An error converts to true when it holds a failure, so this branch is the failing one. The
      // record is new for each element, so nothing carries over from the one before.
      if (base::Error err = FromJson(e, &t)) {
        if (first.ok()) first = err;
      } else {
        want.push_back(dump(t));
      }
    }
    std::vector<std::string> got;
    for (const auto& t : list.tasks) got.push_back(dump(t));
    EXPECT_EQ(got, want) << (ordered ? "ordered reader" : "fast reader");
    EXPECT_EQ(list.error.message(), first.message());
    // Without a lower bound the comparison would also pass if both sides had rejected everything.
    EXPECT_GT(want.size(), 10u);
  }
}

}  // namespace
}  // namespace vocab

namespace vocab {
namespace {

TEST(TaskParts, GoldenJson) {
  CapabilityNeed need;
  need.perm = "exec";
  need.klass = "build_test";
  need.evidence = "跑测试";
  need.why = "要运行测试";
  // An empty target and a false in_flight are left out; once both are set below, they follow why
  // in that order.
  EXPECT_EQ(base::WriteJson(ToJson(need)), R"({"perm":"exec","class":"build_test","evidence":"跑测试","why":"要运行测试"})");
  need.target = "a.sh";
  need.in_flight = true;
  const std::string full =
      R"({"perm":"exec","class":"build_test","evidence":"跑测试","why":"要运行测试","target":"a.sh","in_flight":true})";
  EXPECT_EQ(base::WriteJson(ToJson(need)), full);
  CapabilityNeed back;
  ASSERT_TRUE(FromJson(*base::ParseJson(full), &back).ok());
  EXPECT_EQ(back.klass.str(), "build_test");

  // present is written even when false, so the absence of a boundary is stated outright, while the
  // empty summary and the other flag are dropped.
  EXPECT_EQ(base::WriteJson(ToJson(HardBoundaryFact{})), R"({"present":false})");
  EXPECT_EQ(base::WriteJson(ToJson(HardBoundaryFact{true, "sandbox", true})),
            R"({"present":true,"summary":"sandbox","tool_channel_confined":true})");
  // The values follow the order of the struct's members, so inserting a member there shifts their
  // meaning here. The empty tool and why and the false scope_violation leave no key.
  EXPECT_EQ(base::WriteJson(ToJson(BlockedAction{"curl x", "", "need_grant", false, "web", "", true})),
            R"({"action":"curl x","verdict":"need_grant","tier":"web","required_intent":true})");
  EXPECT_EQ(base::WriteJson(ToJson(ResultSummary{})), "{}");
}

}  // namespace
}  // namespace vocab
