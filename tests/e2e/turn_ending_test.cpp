// How a task's turns end, as the user sees it: a Runtime that never makes
// progress stops at the loop's limit, a Runtime that answered is never
// taken for one that could not start, and a deletion the task names gets
// its card whatever the kind of Runtime. `vantrel run` against the
// fake-gateway program, with the stand-in Claude Code and small shell
// scripts of the user's own as Runtimes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs_boundary.h"
#include "stand_in_turn.h"

namespace {

using e2e::Json;
using e2e::kWs;
using ::testing::HasSubstr;
using ::testing::Not;

class TurnEndingE2E : public e2e::StandInTurnFixture {
 protected:
  // The stand-in Claude Code playing `scenario`.
  void UseScenario(const Json& scenario) {
    const std::string file = dir_ + "/scenario-" + std::to_string(scenarios_++) + ".json";
    std::ofstream(file) << scenario.dump();
    UseRuntime("claude", "VT_FAKE_SCENARIO=" + file);
  }
  // A program of the user's own as the Runtime (the generic adapter): a
  // shell script with `body`, kept outside the workspace. `more`: further assignments for the program's environment.
  void UseScript(const std::string& body, const std::string& more = "") {
    std::filesystem::create_directories(dir_ + "/agent");
    const std::string path = dir_ + "/agent/agent-" + std::to_string(scenarios_++) + ".sh";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    extra_env_ = "MARROWBAY_RUNTIME=" + path + " MARROWBAY_RUNTIME_KIND=generic " + more;
  }
  static Json ToolCalls(const Json& calls) { return e2e::ToolCallsStep(calls); }
  static Json Write(const std::string& path, const std::string& content) { return e2e::WriteCall(path, content); }
  static Json Answer(const std::string& answer) { return e2e::ClaudeResult(answer, "sess-ending"); }
  std::string SeedRecord(const Json& record) {
    return Admin("POST", std::string("/__fake/workspaces/") + kWs + "/tasks", record).value("id", std::string());
  }
  // The "loop" of every ledger posted for the task, in order.
  std::vector<Json> LoopPosts(const std::string& id) {
    std::vector<Json> out;
    const std::string suffix = "/commands/" + id + "/loop";
    for (const auto& r : Requests()) {
      const std::string path = r.value("path", "");
      if (r.value("method", "") != "POST" || !path.ends_with(suffix)) continue;
      Json body = Json::parse(r.value("body", ""), nullptr, false);
      out.push_back(body.is_object() ? body.value("loop", Json::object()) : Json::object());
    }
    return out;
  }
  Json Results(const std::string& id) { return Log(id).value("results", Json::array()); }
  // Why these runs cannot go inside the OS boundary here; empty when they can.
  static std::string NoBoundary() {
    const platform::FsBoundarySupport& support = platform::ProbeFsBoundary();
    return support.available ? std::string() : "this kernel offers no Landlock: " + support.text;
  }
  int Runs() { return static_cast<int>(e2e::RecordedRuns(record_).size()); }
  bool Concluded(const std::string& id) { return !Results(id).empty(); }
  // The end of the program's output, where a turn's conclusion stands.
  static std::string Tail(const std::string& out) {
    return out.size() <= 6000 ? out : "…" + out.substr(out.size() - 6000);
  }
};

// A Runtime that rewrites a file with the bytes it already holds and keeps
// one plan step open never gets further. Its rewrites are no progress, in
// a plain folder as in a git work tree, and however it answers, the loop
// stops at its limit of turns.
TEST_F(TurnEndingE2E, ARuntimeThatNeverProgressesStopsAtTheTurnLimit) {
  Grant({"read", "write", "exec"});
  UseScenario(Json{{"before", Json::array({ToolCalls(Json::array({Write("notes.md", "# 笔记\n")}))})},
                   {"steps", Json::array({Answer("notes.md 写好了。\n"
                                                 "MARROWBAY_PLAN: 1[x] 写 notes.md | 2[>] 再核一遍")})}});
  for (const bool git : {false, true}) {
    SCOPED_TRACE(git ? "git work tree" : "plain folder");
    std::filesystem::remove_all(dir_ + "/proj");
    std::filesystem::create_directories(dir_ + "/proj");
    std::ofstream(dir_ + "/proj/notes.md") << "# 笔记\n";
    if (git) {
      // A day old, so that git's index holds it as clean, not as racily so.
      ASSERT_EQ(e2e::RunShell("cd " + dir_ + "/proj && touch -d '1 day ago' notes.md && git init -q && "
                              "git add notes.md && git -c user.name=t -c user.email=t@e -c commit.gpgsign=false "
                              "commit -qm init"),
                0);
    }
    std::filesystem::remove(record_);
    // A ledger two turns short of the limit of 52.
    const std::string id = SeedRecord(
        Json{{"text", "把 notes.md 整理好"}, {"loop", Json{{"turns", 50}, {"last_verdict", "SUCCESS"}}}});
    StartProgram("--interval 300ms");
    const bool ended = WaitFor([&] { return Concluded(id); }, std::chrono::seconds(240));
    StopProgram();
    ASSERT_TRUE(ended) << "the task never concluded after " << Runs() << " turns\n" << Tail(Out());
    EXPECT_EQ(Runs(), 3) << Tail(Out());
    EXPECT_THAT(Out(), HasSubstr("  ⏹ 主循环收场：已经跑满 52 轮")) << Tail(Out());
    const std::vector<Json> loops = LoopPosts(id);
    ASSERT_EQ(loops.size(), 2u) << Tail(Out());
    // In the work tree the rewrites are held against git's copy: they changed
    // no byte, and each turn counts as one without progress. (A plain
    // folder compares with the copy its baseline takes in the background,
    // which a loaded machine may not have made before the first write.)
    if (!git) continue;
    EXPECT_EQ(loops[0].value("spin_rounds", 0), 1) << loops[0].dump();
    EXPECT_EQ(loops[1].value("spin_rounds", 0), 2) << loops[1].dump();
    EXPECT_EQ(loops[1].value("file_change_turns", 0), 0) << loops[1].dump();
  }
}

// A program of the user's own that answers one line with the answer
// marker carries a task, in the OS boundary as a run of this machine goes;
// one write the boundary refuses on a read-only device (the shell says
// "Permission denied") after it answered is reported as a refusal, never
// as a Runtime that could not start.
TEST_F(TurnEndingE2E, AUserRuntimeThatAnswersCarriesTheTask) {
  if (const std::string why = NoBoundary(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::vector<std::string> tiers;
    const char* script;
    bool refusal;
  } cases[] = {
      // Grants only widen: the read-only device first.
      {"answers, then a write is refused",
       {"read"},
       "echo '看过了，工作区里只有说明文件。'\necho 'MARROWBAY_TURN: ANSWER'\necho x > scratch.txt\nexit 0\n",
       true},
      {"answers", {"read", "write", "exec"}, "echo '看过了，工作区里只有说明文件。'\necho 'MARROWBAY_TURN: ANSWER'\n", false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Grant(c.tiers);
    UseScript(c.script, "MARROWBAY_OS_BOUNDARY=on");
    const std::string id = Seed("看一眼工作区里有什么");
    e2e::Outcome o = RunOnce("--once");
    ASSERT_EQ(o.code, 0) << Tail(o.out) << o.err;
    const Json t = Task(id);
    EXPECT_EQ(t.value("status", ""), "done") << Tail(o.out);
    EXPECT_EQ(t.value("verdict", ""), "SUCCESS") << Tail(o.out);
    EXPECT_THAT(t.value("summary", ""), HasSubstr("看过了")) << Tail(o.out);
    EXPECT_EQ(Results(id).size(), 1u) << Log(id).dump();
    EXPECT_THAT(o.out, Not(HasSubstr("RUNTIME_START_FAILED"))) << Tail(o.out);
    EXPECT_EQ(o.out.find("🧱 这一趟有 1 处操作被系统拒绝") != std::string::npos, c.refusal) << Tail(o.out);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/proj/scratch.txt"));
  }
}

// The stand-in Claude Code answers without a single tool call and the
// system refused it a write: a refusal, with the way to lift it, never a
// Runtime that could not start.
TEST_F(TurnEndingE2E, ARefusalAfterTheRuntimeAnsweredIsReportedAsARefusal) {
  Grant({"read"});
  UseScenario(Json{{"steps", Json::array({Json{{"err", "sh: 1: cannot create report.md: Permission denied"}},
                                         Answer("写不进去，只读。\nMARROWBAY_TURN: ANSWER")})}});
  const std::string id = Seed("看一眼工作区里有什么");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << Tail(o.out) << o.err;
  const Json t = Task(id);
  EXPECT_EQ(t.value("status", ""), "failed") << Tail(o.out);
  EXPECT_EQ(t.value("verdict", ""), "FAILED") << t.dump();
  EXPECT_THAT(t.value("error", ""), HasSubstr("DENIED: Runtime 跑起来了，但它的操作被系统拒绝了")) << t.dump();
  EXPECT_THAT(t.value("error", ""), HasSubstr("cannot create report.md: Permission denied")) << t.dump();
  EXPECT_THAT(o.out, Not(HasSubstr("RUNTIME_START_FAILED"))) << Tail(o.out);
}

// A task that names a folder to delete, run inside the OS boundary with
// write and exec granted: nothing of the run stops the deletion (the
// boundary lets the workspace be emptied once write is granted), so every
// kind of Runtime gets the card before it starts, a build-output folder
// too.
TEST_F(TurnEndingE2E, ADeletionTheTaskNamesGetsItsCardWhateverTheKind) {
  if (const std::string why = NoBoundary(); !why.empty()) GTEST_SKIP() << why;
  Grant({"read", "write", "exec"});
  const std::string ran = dir_ + "/agent-ran";
  struct Case {
    const char* name;
    std::function<void()> use;
    const char* kind;
  } cases[] = {
      {"generic", [&] { UseScript("touch " + ran + "\necho '删掉了'\necho 'MARROWBAY_TURN: ANSWER'\n"); }, "generic"},
      {"claude", [&] { UseRuntime("claude", ""); }, "claude"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.use();
    // Inside the boundary, as a run of this machine goes.
    extra_env_ += " MARROWBAY_OS_BOUNDARY=on";
    std::filesystem::create_directories(dir_ + "/proj/build");
    std::ofstream(dir_ + "/proj/build/out.o") << "obj";
    const std::string id = Seed("删除 build/ 目录");
    e2e::Outcome o = RunOnce("--once");
    ASSERT_EQ(o.code, 0) << Tail(o.out) << o.err;
    EXPECT_THAT(o.out, HasSubstr("  ⏸ 这条任务要删东西，而这一趟的外层边界拦不住它 —— 已经在你的手机/Desktop 上挂了一张卡。"))
        << Tail(o.out);
    const Json cards = Log(id).value("boundary_requests", Json::array());
    ASSERT_EQ(cards.size(), 1u) << Log(id).dump();
    EXPECT_EQ(cards[0].value("runtime", ""), c.kind) << cards.dump();
    EXPECT_EQ(cards[0]["boundary"].value("present", false), true) << cards.dump();
    EXPECT_TRUE(Results(id).empty()) << Log(id).dump();
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/proj/build/out.o"));
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_EQ(Runs(), 0);
  }
}

}  // namespace
