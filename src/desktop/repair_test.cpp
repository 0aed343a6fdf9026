/*
 * Tests the repair table, the evidence rule, the choice of actions for a request and the two
 * evidence routes. Most of it runs on a fixture in a temporary directory, where a scripted
 * `vantrel` can be told to record a hygiene run and the start and check callbacks answer from
 * fields the test may change. The steps within a test build on each other: files written for one
 * step are still there for the next.
 */
#include "desktop/repair.h"

#include <gtest/gtest.h>

#include "desktop/test_util.h"

namespace desktop {
namespace {

using testing::OptionsFor;
using testing::ReadText;
using testing::Served;
using testing::TempDir;
using testing::WriteFakeVantrel;
using testing::WriteText;

// The shipped table must be sound, and each broken one must give its exact text.
TEST(Repair, TableFaultsStopTheProgram) {
  EXPECT_EQ(RepairTableFault(RepairActions()), "");
  // In order: no id, a blank why, both ways to act, neither way, and an id used twice.
  struct Case {
    std::vector<RepairAction> actions;
    const char* want;
  } cases[] = {
      {{{"", true, {"console"}, "", "why"}}, "repair: every action must declare an ID and a Why"},
      {{{"a", true, {"console"}, "", "  "}}, "repair: every action must declare an ID and a Why"},
      {{{"a", true, {"console"}, "agent_run_start", "why"}}, "repair: action a must use exactly one of Argv or Internal"},
      {{{"a", true, {}, "", "why"}}, "repair: action a must use exactly one of Argv or Internal"},
      {{{"a", true, {"x"}, "", "why"}, {"a", true, {"y"}, "", "why"}}, "repair: duplicate action id a"},
  };
  for (const auto& c : cases) EXPECT_EQ(RepairTableFault(c.actions), c.want);
}

// Writes the runs in the order given, which matters because the last one is taken as the newest.
// The stamp's own time is fixed and plays no part in judging a repair.
std::string Stamp(const std::vector<std::pair<std::string, std::string>>& runs) {
  std::string list;
  for (const auto& [at, action] : runs) {
    if (!list.empty()) list += ",";
    list += R"({"at":")" + at + R"(","from_build":"a","to_build":"b","actions":[")" + action + R"("]})";
  }
  return R"({"schema":1,"build":"b","at":"2026-12-17T10:00:00Z","runs":[)" + list + "]}";
}

// A report with a single item. An empty repair leaves the key out altogether, as for an item that
// asks for nothing.
base::Json CheckReport(const std::string& state, const std::string& repair) {
  base::Json item = {{"check", "tool_channel"}, {"state", state}};
  if (!repair.empty()) item["repair"] = repair;
  return {{"items", base::Json::array({item})}};
}

// The callbacks capture this and read the fields when called, so a test can change an answer
// between two repairs. For the same reason a fixture must stay where it was built. The directory
// is declared first because the bridge and the repairs take their paths from it.
struct RepairFixture {
  TempDir d;
  Bridge bridge = testing::BridgeIn(d.path());
  base::Json start_answer = base::Json::parse(R"({"code":"already_running","pid":7})");
  base::Json report = CheckReport("OK", "");
  int checks = 0;
  Repairs repairs{bridge, d / "state", [this] { return start_answer; }, [this] {
                    ++checks;
                    return report;
                  }};
  // vantrel's start-up hygiene records a run when "hygiene" holds one.
  void Vantrel() {
    // The copy happens only when the hygiene file exists and is not empty, and it replaces the
    // whole stamp. The file is not used up: later calls copy it again.
    WriteFakeVantrel(d.path(), "D='" + d.path() + R"('
[ -s "$D/hygiene" ] && cp "$D/hygiene" "$D/state/local_state.json"
echo '{"paired":true}')");
  }
};

TEST(Repair, DoneOnlyWithANewHygieneRun) {
  RepairFixture f;
  f.Vantrel();
  // An old run is in place, so the first repair has something to compare with and must not take it
  // for its own.
  WriteText(f.d / "state/local_state.json", Stamp({{"2026-12-17T09:00:00Z", "old"}}));
  // A clean machine: the command works, nothing recorded.
  base::Json clean = f.repairs.Run("refresh_local_state");
  EXPECT_EQ(clean["outcome_code"], "nothing_to_do");
  EXPECT_EQ(clean["raw"], R"({"paired":true})");
  // A stale run lock dropped: a new run with its actions.
  WriteText(f.d / "hygiene", Stamp({{"2026-12-17T09:00:00Z", "old"}, {"2026-12-17T10:00:00Z", "dropped run lock"}}));
  base::Json done = f.repairs.Run("refresh_local_state");
  EXPECT_EQ(done["outcome_code"], "done");
  EXPECT_EQ(done["evidence"], base::Json::array({"dropped run lock"}));
  EXPECT_EQ(done["evidence_at"], "2026-12-17T10:00:00Z");

  // No stamp before, one after: done.
  std::filesystem::remove(f.d / "state/local_state.json");
  // The hygiene file from the step before is still there, so the command writes the stamp anew
  // after it was removed.
  EXPECT_EQ(f.repairs.Run("refresh_local_state")["outcome_code"], "done");

  // The executor start: a failure is failed with the answer, sorted; a
  // running executor without a new run is nothing to do.
  f.start_answer = base::Json::parse(R"({"err_code":"agent_exited_early","code":"x"})");
  base::Json failed = f.repairs.Run("start_local_agent");
  EXPECT_EQ(failed["outcome_code"], "failed");
  EXPECT_EQ(failed["raw"], R"({"code":"x","err_code":"agent_exited_early"})");
  f.start_answer = base::Json::parse(R"({"code":"already_running"})");
  // Starting an executor goes through the callback and not the script, so the stamp does not
  // change and its last run is the same before and after.
  EXPECT_EQ(f.repairs.Run("start_local_agent")["outcome_code"], "nothing_to_do");

  // Compared whole: an unknown id gives no raw text and no evidence, since nothing was run.
  EXPECT_EQ(f.repairs.Run("format_disk"), base::Json::parse(R"({"action":"format_disk","outcome_code":"unknown_action"})"));
}

TEST(Repair, WhatARequestRuns) {
  RepairFixture f;
  f.Vantrel();
  base::Json empty = f.repairs.Answer(base::Json::object());
  EXPECT_EQ(empty["ran"], base::Json::parse(R"([{"action":"","outcome_code":"unknown_action"}])"));
  // Without "all" no plan is made, so the only check is the one that closes the answer.
  EXPECT_EQ(f.checks, 1);

  // The spaces around the name are trimmed, and the name wins over "all", which is why nothing is
  // listed as skipped.
  base::Json named = f.repairs.Answer({{"action", " start_local_agent "}, {"all", true}});
  ASSERT_EQ(named["ran"].size(), 1u);
  EXPECT_EQ(named["ran"][0]["action"], "start_local_agent");
  EXPECT_FALSE(named.contains("skipped"));

  // The fixture's report is OK and asks for no repair, so both automatic actions are skipped as
  // not needed.
  base::Json none = f.repairs.Answer({{"all", true}});
  EXPECT_EQ(none["ran"], base::Json::array());
  EXPECT_EQ(none["skipped"], base::Json::parse(R"([{"action":"refresh_local_state","reason_code":"not_needed"},
                                                  {"action":"start_local_agent","reason_code":"not_needed"}])"));
  f.report = CheckReport("NEEDS_REPAIR", "refresh_local_state");
  base::Json defect = f.repairs.Answer({{"all", true}});
  ASSERT_EQ(defect["ran"].size(), 1u);
  EXPECT_EQ(defect["ran"][0]["action"], "refresh_local_state");
  // First in the skipped list although second in the table, because the first action was run.
  EXPECT_EQ(defect["skipped"][0]["action"], "start_local_agent");
  // One call for the whole test: the earlier requests either ran nothing or used the start
  // callback.
  EXPECT_EQ(ReadText(f.d / "calls"), "console --json\n");
}

TEST(Repair, EvidenceRoutes) {
  TempDir d;
  Served s(OptionsFor(d.path()));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(base::Json::parse(s.Client().Get("/api/local-state")->body),
            base::Json::parse(R"({"present":false,"runs":[]})"));
  base::Json tc = base::Json::parse(s.Client().Get("/api/tool-channel")->body);
  EXPECT_EQ(tc["read"], "no_file");
  EXPECT_EQ(tc["rows"], base::Json::array());
  EXPECT_EQ(tc["path"], d / "state/tool_channel_probe.json");
  // Written while the server is already up: the route reads the file on each request, so the next
  // one must see it.
  WriteText(d / "state/local_state.json", Stamp({{"2026-12-17T10:00:00Z", "dropped run lock"}}));
  base::Json stamp = base::Json::parse(s.Client().Get("/api/local-state")->body);
  EXPECT_EQ(stamp["present"], true);
  EXPECT_EQ(stamp["runs"][0]["actions"], base::Json::array({"dropped run lock"}));
}

}  // namespace
}  // namespace desktop
