// What a turn hands on: the loop ledger the task's turns post (what each
// turn changed, ran and verified, and its plan), and the body of a task
// handed back to the queue (the files changed so far and who would take
// it over). `vantrel run` against the fake-gateway program, with the
// stand-in Claude Code of tests/fakes/runtimes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "stand_in_turn.h"

namespace {

using e2e::Json;
using e2e::kWs;
using ::testing::HasSubstr;

class TurnJudgeE2E : public e2e::ExecutorFixture {
 protected:
  void SetUp() override {
    ExecutorFixture::SetUp();
    program_ = VANTREL_BIN;
  }
  // The stand-in Claude Code playing `scenario` (a scenario file's
  // document), without an OS boundary (it keeps its files beside the
  // workspace) and without the tool channel's preflight (it cannot follow
  // the probe's prompt).
  void UseScenario(const Json& scenario) {
    const std::string file = dir_ + "/scenario.json";
    std::ofstream(file) << scenario.dump();
    extra_env_ = "MARROWBAY_OS_BOUNDARY=off MARROWBAY_RUNTIME=" VT_FAKE_RUNTIMES_DIR
                 "/claude MARROWBAY_TOOL_CHANNEL_PROBE=off VT_FAKE_SCENARIO=" +
                 file;
  }
  static Json ToolCalls(const Json& calls) { return e2e::ToolCallsStep(calls); }
  static Json Write(const std::string& path, const std::string& content) { return e2e::WriteCall(path, content); }
  static Json Exec(const std::string& command) { return e2e::ExecCall(command); }
  static Json Answer(const std::string& answer) { return e2e::ClaudeResult(answer, "sess-judge"); }
  // The "loop" of every ledger the gateway received for the task, in order.
  std::vector<Json> LoopPosts(const std::string& id) {
    std::vector<Json> out;
    const std::string suffix = "/commands/" + id + "/loop";
    for (const auto& r : Requests()) {
      const std::string path = r.value("path", "");
      if (r.value("method", "") != "POST" || path.size() < suffix.size() ||
          path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      Json body = Json::parse(r.value("body", ""), nullptr, false);
      out.push_back(body.is_object() ? body.value("loop", Json::object()) : Json::object());
    }
    return out;
  }
  Json Releases(const std::string& id) { return Log(id).value("releases", Json::array()); }
};

TEST_F(TurnJudgeE2E, TheLedgerOfATwoTurnTaskCountsWhatTheFirstTurnChangedAndVerified) {
  // The first turn writes the file, passes its check and leaves a plan step
  // open: another turn follows. The second only ticks the step off and
  // changes nothing, which is no zero delivery: an earlier turn delivered.
  Grant({"read", "write", "exec"});
  std::ofstream(dir_ + "/proj/Makefile") << "test:\n\tgrep -q hi hello.txt\n";
  const Json first = Json{{"before", Json::array({ToolCalls(Json::array({Write("hello.txt", "hi\n"), Exec("make test")}))})},
                          {"steps", Json::array({Answer("写好了 hello.txt，make test 过了。\n"
                                                        "MARROWBAY_PLAN: 1[x] 写 hello.txt | 2[>] 核对内容")})}};
  const Json second = Json{{"steps", Json::array({Answer("核对过了，内容是 hi。\n"
                                                         "MARROWBAY_PLAN: 1[x] 写 hello.txt | 2[x] 核对内容")})}};
  UseScenario(Json{{"runs", Json::array({first, second})}});
  const std::string id = Seed("写一个 hello.txt，内容是 hi，再跑 make test 核对");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;

  // One post after the first turn, none after the second: it changed
  // nothing the ledger keeps.
  const std::vector<Json> loops = LoopPosts(id);
  ASSERT_EQ(loops.size(), 1u) << o.out;
  const Json& after_first = loops[0];
  EXPECT_EQ(after_first.value("turns", 0), 1) << after_first.dump();
  EXPECT_EQ(after_first.value("file_change_turns", 0), 1) << after_first.dump();
  EXPECT_EQ(after_first.value("spin_rounds", 0), 0) << after_first.dump();
  EXPECT_EQ(after_first.value("exec_verified", false), true) << after_first.dump();
  EXPECT_EQ(after_first.value("last_verdict", ""), "SUCCESS") << after_first.dump();
  EXPECT_EQ(after_first["plan"].value("revision", 0), 1) << after_first.dump();
  EXPECT_EQ(after_first["plan"]["steps"][1].value("state", ""), "current") << after_first.dump();
  EXPECT_THAT(o.out, HasSubstr("↻ 这一趟没到头，接着干：这一趟交付得成，但计划里还有没做完的步骤（正在做：核对内容）"));

  const Json t = Task(id);
  EXPECT_EQ(t.value("status", ""), "done") << o.out;
  EXPECT_EQ(t.value("verdict", ""), "SUCCESS") << o.out;
  EXPECT_TRUE(Releases(id).empty()) << Log(id).dump();
  const Json results = Log(id).value("results", Json::array());
  ASSERT_EQ(results.size(), 1u) << Log(id).dump();
  EXPECT_EQ(results[0]["changes"]["files"][0].value("path", ""), "hello.txt") << results[0].dump();
}

TEST_F(TurnJudgeE2E, AConcludingTurnPostsTheLedgerWhenItWasTheFirstToChangeFiles) {
  Grant({"read", "write", "exec"});
  UseScenario(Json{{"before", Json::array({ToolCalls(Json::array({Write("notes.md", "# 笔记\n")}))})},
                   {"steps", Json::array({Answer("写好了 notes.md")})}});
  const std::string id = Seed("写一份 notes.md");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(Task(id).value("status", ""), "done") << o.out;
  const std::vector<Json> loops = LoopPosts(id);
  ASSERT_EQ(loops.size(), 1u) << o.out;
  EXPECT_EQ(loops[0].value("file_change_turns", 0), 1) << loops[0].dump();
}

TEST_F(TurnJudgeE2E, AHandBackCarriesTheFilesChangedSoFarAndWhoWouldTakeTheTaskOver) {
  // The Runtime writes a file, then the run is cut short: the user
  // intervenes, the executor stops, or the Runtime's quota is used up.
  // Each release names the file; those that tell the next model why also
  // say who would take the task over.
  Grant({"read", "write", "exec"});
  const Json wrote = ToolCalls(Json::array({Write("partial.txt", "half\n")}));
  const Json hangs = Json{{"before", Json::array({wrote})}, {"steps", Json::array({Json{{"sleep", 120}}})}};
  struct Case {
    const char* name;
    Json scenario;
    std::function<void(const std::string& id)> cut;  // after the file is written
    const char* release_kind;
    const char* reason;
    bool handoff;
  } cases[] = {
      {"interrupt", hangs,
       [this](const std::string& id) {
         Admin("POST", std::string("/__fake/workspaces/") + kWs + "/tasks/" + id + "/patch",
               Json{{"control", "interrupt"}});
       },
       "user_action", "用户追加指令 / 手动恢复，这一趟先停下", false},
      {"executor stop", hangs, [this](const std::string&) { StopProgram(); }, "task_failure", "executor_shutdown",
       true},
      {"quota", Json{{"base", "quota"}, {"before", Json::array({wrote})}}, [](const std::string&) {},
       "runtime_switch", "runtime_switch_quota_exhausted", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ + "/proj/partial.txt");
    UseScenario(c.scenario);
    const std::string id = Seed(std::string("把 partial.txt 写完（") + c.name + "）");
    StartProgram("--interval 300ms");
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_ + "/proj/partial.txt"); }, std::chrono::seconds(120)))
        << Out();
    c.cut(id);
    ASSERT_TRUE(WaitFor([&] { return !Releases(id).empty(); }, std::chrono::seconds(120))) << Out();
    StopProgram();
    // Back in the queue, the task would be claimed by the next case's run.
    Admin("POST", std::string("/__fake/workspaces/") + kWs + "/tasks/" + id + "/patch", Json{{"status", "cancelled"}});
    const Json r = Releases(id)[0];
    EXPECT_EQ(r.value("release_kind", ""), c.release_kind) << r.dump();
    EXPECT_THAT(r.value("reason", ""), HasSubstr(c.reason)) << r.dump();
    ASSERT_TRUE(r["changes"].is_object()) << r.dump();
    EXPECT_EQ(r["changes"]["files"][0].value("path", ""), "partial.txt") << r.dump();
    EXPECT_EQ(r.contains("handoff"), c.handoff) << r.dump();
    if (c.handoff) {
      EXPECT_EQ(r["handoff"].value("asked", false), true) << r.dump();
      EXPECT_THAT(r["handoff"]["pool"].dump(), HasSubstr("\"claude\"")) << r.dump();
      EXPECT_TRUE(r["handoff"].contains("ready")) << r.dump();
    }
  }
}

TEST_F(TurnJudgeE2E, InParallelATaskWaitingForACardLetsTheNextTaskOfItsKindRunAndGoesOnOnceApproved) {
  // Two tasks for the one Runtime kind. The first to run needs a command
  // the device has not granted and waits for its card; meanwhile the other
  // takes the kind and finishes. The approval lets the first go on.
  Grant({"read"});
  const std::string asked = dir_ + "/asked";
  UseScenario(Json{{"base", "ok"},
                   {"before", Json::array({Json{{"sh", "set -C; if : > " + asked +
                                                           " 2>/dev/null; then python3 -c 'print(1)'; fi"}}})}});
  const std::string a = Seed("看一眼工作区（甲）"), b = Seed("看一眼工作区（乙）");
  StartProgram("--max-parallel 2 --interval 300ms");
  auto cards = [&](const std::string& id) { return Log(id).value("permission_requests", Json::array()).size(); };
  auto finished = [&](const std::string& id) {
    const std::string s = Status(id);
    return s != "pending" && s != "claimed";
  };
  ASSERT_TRUE(WaitFor([&] { return cards(a) + cards(b) > 0; }, std::chrono::seconds(120))) << Out();
  const std::string waiting = cards(a) > 0 ? a : b, other = waiting == a ? b : a;
  ASSERT_TRUE(WaitFor([&] { return finished(other); }, std::chrono::seconds(120)))
      << "the task of the same kind waited for the one waiting for a person\n"
      << Out();
  EXPECT_EQ(Status(waiting), "claimed") << Out();
  Grant({"read", "exec"});
  ASSERT_TRUE(WaitFor([&] { return finished(waiting); }, std::chrono::seconds(120))) << Out();
  StopProgram();
  EXPECT_EQ(Log(waiting).value("permission_requests", Json::array()).size(), 1u) << Log(waiting).dump();
  EXPECT_EQ(Log(other).value("permission_requests", Json::array()).size(), 0u) << Log(other).dump();
}

}  // namespace
