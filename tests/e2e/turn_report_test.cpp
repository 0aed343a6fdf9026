// What a task's turns report and hand on, as the user sees it: git run by
// the Runtime around the task, the changes a hand-back carries, a round
// that only hands work to child tasks, and the texts and fields of the
// conclusion. `vantrel run` against the fake-gateway program, with the
// stand-in Claude Code of tests/fakes/runtimes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "stand_in_turn.h"

namespace {

using e2e::Json;
using e2e::kWs;
using ::testing::HasSubstr;
using ::testing::Not;

class TurnReportE2E : public e2e::StandInTurnFixture {
 protected:
  // The stand-in Claude Code playing `scenario`.
  void UseScenario(const Json& scenario, const std::string& more = "") {
    const std::string file = dir_ + "/scenario-" + std::to_string(scenarios_++) + ".json";
    std::ofstream(file) << scenario.dump();
    UseRuntime("claude", "VT_FAKE_SCENARIO=" + file + " " + more);
  }
  static Json ToolCalls(const Json& calls) { return e2e::ToolCallsStep(calls); }
  static Json Write(const std::string& path, const std::string& content) { return e2e::WriteCall(path, content); }
  static Json Answer(const std::string& answer) { return e2e::ClaudeResult(answer, "sess-report"); }
  Json Results(const std::string& id) { return Log(id).value("results", Json::array()); }
  Json Releases(const std::string& id) { return Log(id).value("releases", Json::array()); }
  static Json Dispatch(const std::string& goal) {
    return Json{{"tool", "marrowbay_dispatch"}, {"arguments", Json{{"goal", goal}}}};
  }
  static Json PlanTwo() {
    return Json{{"tool", "marrowbay_plan_workflow"},
                {"arguments", Json{{"goal", "把两份文档写出来"},
                                   {"assignments", Json::array({Json{{"role", "writer"}, {"text", "写 a.md"}},
                                                                Json{{"role", "writer"}, {"text", "写 b.md"}}})}}}};
  }
  // The tasks of the workspace whose parent is `id`.
  std::vector<Json> ChildrenOf(const std::string& id) {
    std::vector<Json> out;
    const Json state = Admin("GET", "/__fake/state");
    for (const auto& t : state["workspaces"][kWs]["tasks"]) {
      if (t.value("parent_task", "") == id) out.push_back(t);
    }
    return out;
  }
  // The answers the stand-in got from the tool server, in order.
  std::vector<Json> ToolAnswers() {
    std::vector<Json> out;
    std::istringstream in(e2e::ReadFile(record_));
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_object() || !j.contains("mcp")) continue;
      for (const Json& call : j["mcp"].value("calls", Json::array())) out.push_back(call);
    }
    return out;
  }
  // The end of the program's output, where a turn's conclusion stands.
  static std::string Tail(const std::string& out) {
    return out.size() <= 6000 ? out : "…" + out.substr(out.size() - 6000);
  }
  // The workspace folder as a git work tree with one commit.
  void GitProject() {
    std::ofstream(dir_ + "/proj/README.md") << "# proj\n";
    ASSERT_EQ(e2e::RunShell("cd " + dir_ + "/proj && git init -q && git add README.md && "
                            "git -c user.name=t -c user.email=t@e -c commit.gpgsign=false commit -qm init"),
              0);
  }
};

// Claude Code's own git around a task in a git project, as it sends it:
// every setting that could run a program switched off, and the refs of the
// repository's alternates read through a function the shell defines. None
// of it is refused, and the user is told of no refusal.
TEST_F(TurnReportE2E, ClaudeCodesOwnGitInAGitProjectIsRefusedNothing) {
  GitProject();
  Grant({"read", "write", "exec"});
  // The lines as Claude Code sends them around a turn (the hooks of every
  // kind switched off one by one).
  const std::string off = "-c core.hooksPath=/dev/null -c core.fsmonitor= -c safe.bareRepository=explicit "
                    "-c protocol.file.allow=never ";
  std::string hooks;
  for (const char* h : {"applypatch-msg", "pre-applypatch", "post-applypatch", "pre-commit", "pre-merge-commit",
                        "prepare-commit-msg", "commit-msg", "post-commit", "pre-rebase", "post-checkout", "post-merge",
                        "pre-push", "pre-receive", "update", "proc-receive", "post-receive", "post-update",
                        "reference-transaction", "push-to-checkout", "pre-auto-gc", "post-rewrite", "sendemail-validate",
                        "fsmonitor-watchman", "p4-changelist", "p4-prepare-changelist", "p4-post-changelist",
                        "p4-pre-submit", "post-index-change"}) {
    hooks += "-c hook." + std::string(h) + ".enabled=false ";
  }
  const std::string git =
      "git -c core.askPass= -c protocol.ext.allow=never -c 'core.alternateRefsCommand=f() { git --git-dir=\"$1\" "
      "for-each-ref --format='\\''%(objectname)'\\''; }; f' -c submodule.recurse=false -c log.showSignature=false "
      "-c format.pretty=medium -c mailmap.blob= -c gc.auto=0 -c maintenance.auto=false -c diff.autoRefreshIndex=false " +
      hooks + off;
  Json steps = Json::array();
  for (const char* rest : {"-c core.hooksPath=/dev/null -c core.fsmonitor= config --includes -z --show-scope --list",
                           "-c core.ignorecase=false rev-parse --is-inside-work-tree --show-cdup --absolute-git-dir",
                           "--no-optional-locks log --no-color --oneline --encoding=none -n 5",
                           "-c color.status=false --no-optional-locks status --short --ignore-submodules=dirty"}) {
    steps.push_back(Json{{"sh", git + rest}});
  }
  steps.push_back(Json{{"sh", "git " + off +
                                  "ls-files -z --error-unmatch -- ':(icase).claude/settings.local.json' "
                                  "':(icase,glob)*.*c*l*a*u*d*e*/*e*t*t*n*g*.*l*o*c*a*l*.*j*o*n*' "
                                  "':(icase,glob)*.*c*l*a*u*d*e*/*e*~[0-9]*' "
                                  "':(icase,glob)cl*~[0-9]*/*e*t*t*n*g*.*l*o*c*a*l*.*j*o*n*' "
                                  "':(icase,glob)cl*~[0-9]*/*e*~[0-9]*'"}});
  steps.push_back(ToolCalls(Json::array({Write("hello.txt", "hi\n")})));
  UseScenario(Json{{"before", steps}, {"steps", Json::array({Answer("hello.txt 写好了。")})}});
  const std::string id = Seed("在工作区里写一个 hello.txt");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, Not(HasSubstr("拦下"))) << o.out;
  EXPECT_THAT(o.out, Not(HasSubstr("判不出真身"))) << o.out;
  const Json results = Results(id);
  ASSERT_EQ(results.size(), 1u) << Log(id).dump();
  EXPECT_EQ(results[0].value("verdict", ""), "SUCCESS") << results[0].dump();
  EXPECT_FALSE(results[0].contains("blocked_actions")) << results[0].dump();
  EXPECT_EQ(Task(id).value("status", ""), "done") << o.out;
}

// A round whose Runtime only hands the work to child tasks, through the
// tool channel, and says so without the answer mark: the calls are its
// evidence, and it is done with its children made once.
TEST_F(TurnReportE2E, ARoundThatOnlyDispatchesIsDoneWithItsChildrenMadeOnce) {
  Grant({"read", "write", "exec"});
  UseScenario(Json{{"before", Json::array({ToolCalls(Json::array({Dispatch("整理 docs 目录的索引"),
                                                                    Dispatch("把 CHANGELOG 按版本分好"), PlanTwo()}))})},
                   {"steps", Json::array({Answer("已拆解为 4 条任务，最终交付由各条子任务各自给出。")})}});
  const std::string id = Seed("把文档这摊事拆给几个子 Agent 去做");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, Not(HasSubstr("工具调用是 0 次"))) << Tail(o.out);
  const Json t = Task(id);
  EXPECT_EQ(t.value("status", ""), "done") << o.out;
  EXPECT_EQ(t.value("verdict", ""), "SUCCESS") << o.out;
  EXPECT_EQ(Results(id).size(), 1u) << Log(id).dump();
  EXPECT_EQ(ChildrenOf(id).size(), 4u) << o.out;
}

// A round that is run again (here: the file the task names is still
// missing) makes the same calls again: it gets the children it made, and
// no second set.
TEST_F(TurnReportE2E, ARoundRunAgainReusesTheChildrenItMade) {
  Grant({"read", "write", "exec"});
  UseScenario(Json{{"before", Json::array({ToolCalls(Json::array({Dispatch("查一下 docs 里缺哪些章节"), PlanTwo()}))})},
                   {"steps", Json::array({Answer("派出去了，等它们回来再写 report.md。")})}});
  const std::string id = Seed("写一份 report.md，说明 docs 里缺哪些章节");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const std::vector<Json> runs = e2e::RecordedRuns(record_);
  ASSERT_GE(runs.size(), 2u) << o.out;  // the round ran again
  EXPECT_EQ(ChildrenOf(id).size(), 3u) << o.out;
  for (const Json& call : ToolAnswers()) {
    EXPECT_FALSE(call["result"].value("isError", true)) << call.dump();
  }
}

// A child task does not hand its work to children of its own: the tool
// server refuses the call, and no task is made.
TEST_F(TurnReportE2E, AChildTaskCannotDispatchFurther) {
  Grant({"read", "write", "exec"});
  const std::string parent = Seed("父任务");
  Admin("POST", std::string("/__fake/workspaces/") + kWs + "/tasks/" + parent + "/patch", Json{{"status", "done"}});
  UseScenario(Json{{"before", Json::array({ToolCalls(Json::array({Dispatch("再拆一层"), PlanTwo(),
                                                                    Write("docs/index.md", "# 索引\n")}))})},
                   {"steps", Json::array({Answer("我自己做完了。\nMARROWBAY_TURN: ANSWER")})}});
  const std::string child =
      Admin("POST", std::string("/__fake/workspaces/") + kWs + "/tasks",
            Json{{"text", "把 docs 整理一下"}, {"parent_task", parent}, {"perm_ceiling", Json::array({"read", "write"})}})
          .value("id", std::string());
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_TRUE(ChildrenOf(child).empty()) << o.out;
  const std::vector<Json> answers = ToolAnswers();
  ASSERT_EQ(answers.size(), 3u) << Tail(o.out);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(answers[i]["result"].value("isError", false)) << answers[i].dump();
    EXPECT_THAT(answers[i].dump(), HasSubstr("子任务不再往下派")) << answers[i].dump();
  }
  EXPECT_EQ(Task(child).value("status", ""), "done") << Tail(o.out);
}

// The executor stops while the second turn of a task runs; the first turn
// wrote a file. The task goes back to the queue with that file, and the
// checkpoint left for the next run names it too.
TEST_F(TurnReportE2E, AHandBackCarriesWhatTheTasksEarlierTurnsChanged) {
  Grant({"read", "write", "exec"});
  const Json first = Json{{"before", Json::array({ToolCalls(Json::array({Write("notes.md", "# 笔记\n")}))})},
                          {"steps", Json::array({Answer("notes.md 写好了。\nMARROWBAY_PLAN: 1[x] 写 notes.md | 2[>] 再核一遍")})}};
  const Json second = Json{{"steps", Json::array({Json{{"sleep", 120}}})}};
  UseScenario(Json{{"runs", Json::array({first, second})}});
  const std::string id = Seed("写一份 notes.md，再核一遍");
  StartProgram("--interval 300ms");
  ASSERT_TRUE(WaitFor([&] { return e2e::RecordedRuns(record_).size() >= 2; }, std::chrono::seconds(120))) << Tail(Out());
  StopProgram();
  const Json releases = Releases(id);
  ASSERT_EQ(releases.size(), 1u) << Tail(Out());
  const Json& r = releases[0];
  EXPECT_EQ(r.value("reason", ""), "executor_shutdown") << r.dump();
  ASSERT_TRUE(r["changes"].is_object()) << r.dump();
  ASSERT_EQ(r["changes"]["files"].size(), 1u) << r.dump();
  EXPECT_EQ(r["changes"]["files"][0].value("path", ""), "notes.md") << r.dump();
  const Json checkpoint =
      Json::parse(e2e::ReadFile(dir_ + "/proj/.marrowbay/checkpoints/" + id + ".json"), nullptr, false);
  ASSERT_TRUE(checkpoint.is_object()) << Tail(Out());
  EXPECT_THAT(checkpoint.dump(), HasSubstr("notes.md")) << checkpoint.dump();
}

// A task of two turns: the first writes a file and takes a few seconds,
// the second only confirms it. The conclusion counts the task's time, not
// the last turn's, and lists the file the first turn wrote.
TEST_F(TurnReportE2E, TheConclusionTellsTheTimeOfAllTheTasksTurns) {
  Grant({"read", "write", "exec"});
  const Json first = Json{{"before", Json::array({ToolCalls(Json::array({Write("notes.md", "# 笔记\n")})),
                                                  Json{{"sleep", 3}}})},
                          {"steps", Json::array({Answer("notes.md 写好了。\nMARROWBAY_PLAN: 1[x] 写 notes.md | 2[>] 再核一遍")})}};
  const Json second = Json{{"steps", Json::array({Answer("核过了。\nMARROWBAY_PLAN: 1[x] 写 notes.md | 2[x] 再核一遍\n"
                                                         "MARROWBAY_TURN: ANSWER")})}};
  UseScenario(Json{{"runs", Json::array({first, second})}});
  const std::string id = Seed("写一份 notes.md，再核一遍");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(e2e::RecordedRuns(record_).size(), 2u) << Tail(o.out);
  const std::string done = "✓ 完成（";
  const auto at = o.out.find(done);
  ASSERT_NE(at, std::string::npos) << Tail(o.out);
  const int secs = std::atoi(o.out.c_str() + at + done.size());
  EXPECT_GE(secs, 3) << o.out.substr(at, 40);
  const Json results = Results(id);
  ASSERT_EQ(results.size(), 1u) << Log(id).dump();
  ASSERT_TRUE(results[0]["changes"].is_object()) << results[0].dump();
  ASSERT_EQ(results[0]["changes"]["files"].size(), 1u) << results[0].dump();
  EXPECT_EQ(results[0]["changes"]["files"][0].value("path", ""), "notes.md") << results[0].dump();
}

// A one-turn task that writes a file posts its loop ledger as it
// concludes, stamped with the time of that turn; a task answered without
// touching a file reports no changes at all.
TEST_F(TurnReportE2E, AConcludingTurnPostsItsOwnTimeAndOnlyTheChangesItSaw) {
  Grant({"read", "write", "exec"});
  UseScenario(Json{{"runs", Json::array({Json{{"before", Json::array({ToolCalls(Json::array({Write("hello.txt", "hi\n")}))})},
                                              {"steps", Json::array({Answer("hello.txt 写好了。")})}},
                                         Json{{"steps", Json::array({Answer("这个项目只有一份 README。\nMARROWBAY_TURN: ANSWER")})}}})}});
  const std::string wrote = Seed("在工作区里写一个 hello.txt");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(Task(wrote).value("status", ""), "done") << Tail(o.out);
  const Json loop = Task(wrote).value("loop", Json::object());
  const std::string stamp = loop.value("updated_at", "");
  ASSERT_FALSE(stamp.empty()) << loop.dump();
  EXPECT_NE(stamp.substr(0, 4), "0001") << loop.dump();
  EXPECT_GE(loop.value("file_change_turns", 0), 1) << loop.dump();

  const std::string asked = Seed("说一下这个项目是做什么的");
  o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const Json results = Results(asked);
  ASSERT_EQ(results.size(), 1u) << Log(asked).dump();
  EXPECT_EQ(results[0].value("status", ""), "done") << results[0].dump();
  EXPECT_FALSE(results[0].contains("changes")) << results[0].dump();
}

// A task that waits for a card in the middle of its run, and is done once
// the card is approved: a single pass says it handled that task.
TEST_F(TurnReportE2E, ASinglePassCountsATaskThatWaitedForACard) {
  Grant({"read", "write"});
  std::ofstream(dir_ + "/proj/Makefile") << "check:\n\techo checked > checked.txt\n";
  UseScenario(Json{{"before", Json::array({Json{{"sh", "make -s check > .check.log 2>&1"}}})},
                   {"steps", Json::array({Answer("跑过了。\nMARROWBAY_TURN: ANSWER")})}});
  const std::string id = Seed("跑一下 make check");
  e2e::Outcome o = ApprovingTheFirstCard(id, {"read", "write", "exec"}, [&] { return RunOnce("--once"); });
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(Log(id).value("permission_requests", Json::array()).size(), 1u) << Tail(o.out);
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/checked.txt"), "checked\n") << Tail(o.out);
  EXPECT_EQ(Task(id).value("status", ""), "done") << Tail(o.out);
  EXPECT_THAT(o.out, HasSubstr("本轮处理 1 条，--once 退出")) << Tail(o.out);
}

}  // namespace
