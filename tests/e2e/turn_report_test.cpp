// What a task's turns report and hand on, as the user sees it: git run by
// the Runtime around the task, the changes a hand-back carries, a round
// that only hands work to child tasks, and the texts and fields of the
// conclusion. `vantrel run` against the fake-gateway program, with the
// stand-in Claude Code of tests/fakes/runtimes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
  const std::string git =
      "git -c core.askPass= -c protocol.ext.allow=never -c 'core.alternateRefsCommand=f() { git --git-dir=\"$1\" "
      "for-each-ref --format='\\''%(objectname)'\\''; }; f' -c submodule.recurse=false -c log.showSignature=false "
      "-c gc.auto=0 -c maintenance.auto=false -c hook.pre-commit.enabled=false -c core.hooksPath=/dev/null "
      "-c core.fsmonitor= -c safe.bareRepository=explicit -c protocol.file.allow=never ";
  Json steps = Json::array();
  for (const char* rest : {"config --includes -z --show-scope --list", "--no-optional-locks log --oneline -n 5",
                           "rev-parse --is-inside-work-tree --show-cdup --absolute-git-dir", "config user.name"}) {
    steps.push_back(Json{{"sh", git + rest}});
  }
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

}  // namespace
