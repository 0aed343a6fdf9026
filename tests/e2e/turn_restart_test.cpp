// A tier approved while the Runtime runs: `vantrel run` against the
// fake-gateway program with the stand-in Runtime inside the Linux OS
// boundary. A command that needs the approved tier cannot run inside the
// boundary the run started in; the Runtime is stopped and started again,
// with its session, inside the boundary of the new grants, where the
// command runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "executor_fixture.h"
#include "platform/fs_boundary.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;
using ::testing::HasSubstr;
using ::testing::Not;

class TurnRestartE2E : public e2e::ExecutorFixture {
 protected:
  void SetUp() override {
    ExecutorFixture::SetUp();
    program_ = VANTREL_BIN;
    // The Runtime's own state folder: writable from inside the boundary
    // whatever the tiers.
    fs::create_directories(dir_ + "/.claude");
    record_ = dir_ + "/.claude/vt-record.jsonl";
  }
  // The stand-in plays `steps` before its usual turn, with the session
  // `kSession` announced first (as a real Runtime's stream starts). Its
  // scenario lies in the workspace, which it reads from inside the
  // boundary.
  e2e::Outcome Turn(const Json& steps) {
    Json before = Json::array({Json{{"out_json", Json{{"type", "system"}, {"subtype", "init"}, {"session_id", kSession}}}}});
    for (const auto& s : steps) before.push_back(s);
    std::ofstream(dir_ + "/proj/.scenario.json") << Json{{"base", "ok"}, {"before", before}}.dump();
    extra_env_ = "MARROWBAY_RUNTIME=" VT_FAKE_RUNTIMES_DIR "/claude VT_FAKE_ANSWER=checked VT_FAKE_SESSION=" +
                 std::string(kSession) + " VT_FAKE_SCENARIO=" + dir_ + "/proj/.scenario.json VT_FAKE_RECORD=" +
                 record_ + " MARROWBAY_TOOL_CHANNEL_PROBE=off MARROWBAY_OS_BOUNDARY=on";
    return RunOnce("--once");
  }
  // Every progress line the gateway received for the task.
  std::vector<Json> Progress(const std::string& id) {
    std::vector<Json> out;
    for (const auto& post : Log(id).value("progress", Json::array())) {
      for (const auto& l : post.value("lines", Json::array())) out.push_back(l);
    }
    return out;
  }
  static constexpr const char* kSession = "sess-restart-1";
  std::string record_;
};

bool ResumesWith(const Json& run, const std::string& session) {
  const Json& argv = run["argv"];
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--resume" && argv[i + 1] == session) return true;
  }
  return false;
}

// Without exec the boundary gives the workspace no right to run its files:
// the script the approved make starts would fail with "Permission denied"
// (126) inside it.
TEST_F(TurnRestartE2E, AnApprovalThatWidensTheBoundaryRestartsTheRuntimeInsideIt) {
  const platform::FsBoundarySupport& support = platform::ProbeFsBoundary();
  if (!support.available) GTEST_SKIP() << "this kernel offers no Landlock: " << support.text;
  Grant({"read", "write"});
  std::ofstream(dir_ + "/proj/check.sh") << "#!/bin/sh\necho checked > checked.txt\n";
  std::error_code ec;
  std::filesystem::permissions(dir_ + "/proj/check.sh", std::filesystem::perms(0755), ec);
  ASSERT_FALSE(ec) << ec.message();
  std::ofstream(dir_ + "/proj/Makefile") << "check:\n\t./check.sh\n";
  const std::string command = "make -s check > .check.log 2>&1";
  std::string id = Seed("看一下项目");
  e2e::Outcome o = ApprovingTheFirstCard(id, {"read", "write", "exec"}, [&] { return Turn(Json::array({Json{{"sh", command}}})); });
  ASSERT_EQ(o.code, 0) << o.out << o.err;

  // The card asked for exec while the command waited; the restarted run's
  // gate holds the tier, so the command is not asked about again.
  const Json cards = Log(id).value("permission_requests", Json::array());
  ASSERT_EQ(cards.size(), 1u) << e2e::ReadFile(dir_ + "/proj/.check.log") << o.out;
  EXPECT_THAT(cards[0].dump(), HasSubstr("\"exec\"")) << cards.dump();

  // The approval stopped the run, and the Runtime started again inside the
  // new boundary with its session; the command ran there.
  EXPECT_THAT(o.out, HasSubstr("  ↻ 批到「执行脚本 / 命令」会改变沙箱边界，同一趟里用新边界重起 claude（第 1 次，attempt 不变，会话接着上一段）"))
      << o.out;
  const std::vector<Json> runs = e2e::RecordedRuns(record_);
  ASSERT_EQ(runs.size(), 2u) << e2e::ReadFile(record_) << o.out;
  EXPECT_FALSE(ResumesWith(runs[0], kSession)) << runs[0]["argv"].dump();
  EXPECT_TRUE(ResumesWith(runs[1], kSession)) << runs[1]["argv"].dump();
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/checked.txt"), "checked\n") << e2e::ReadFile(dir_ + "/proj/.check.log") << o.out;
  EXPECT_EQ(Status(id), "done") << o.out;

  // The phone hears of the restart in the progress list.
  bool told = false;
  for (const auto& l : Progress(id)) {
    told = told || (l.value("kind", "") == "boundary_restart" && l.value("action", "") == "边界重起" &&
                    l.value("detail", "").find("第 1 次") != std::string::npos);
  }
  EXPECT_TRUE(told) << Log(id).value("progress", Json::array()).dump();
}

// The tool calls the stand-in made, as it recorded them: one list a run
// that reached its tool server.
std::vector<Json> ToolCalls(const std::string& record) {
  std::vector<Json> out;
  std::istringstream in(e2e::ReadFile(record));
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("mcp")) out.push_back(j["mcp"]);
  }
  return out;
}

// The tier a command asked for mid-run restarts the Runtime; the built-in
// tool server the restarted Runtime starts judges by the new grants too, so
// its write goes through without a second card.
TEST_F(TurnRestartE2E, TheToolServerOfTheRestartedRuntimeHoldsTheApprovedTier) {
  const platform::FsBoundarySupport& support = platform::ProbeFsBoundary();
  if (!support.available) GTEST_SKIP() << "this kernel offers no Landlock: " << support.text;
  Grant({"read", "exec"});
  std::string id = Seed("记一笔");
  const Json write = Json{{"mcp", Json{{"calls", Json::array({Json{{"tool", "marrowbay_write"},
                                                                   {"arguments", Json{{"path", "tool.txt"},
                                                                                      {"content", "from the tool server\n"}}}}})}}}};
  e2e::Outcome o = ApprovingTheFirstCard(id, {"read", "exec", "write"}, [&] {
    return Turn(Json::array({Json{{"sh", "sh -c 'printf shell > shell.txt'"}}, write}));
  });
  ASSERT_EQ(o.code, 0) << o.out << o.err;

  const Json cards = Log(id).value("permission_requests", Json::array());
  ASSERT_EQ(cards.size(), 1u) << cards.dump() << o.out;
  EXPECT_THAT(cards[0].dump(), HasSubstr("\"write\"")) << cards.dump();
  ASSERT_EQ(e2e::RecordedRuns(record_).size(), 2u) << e2e::ReadFile(record_) << o.out;
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/shell.txt"), "shell") << o.out;

  const std::vector<Json> calls = ToolCalls(record_);
  ASSERT_EQ(calls.size(), 1u) << e2e::ReadFile(record_);
  ASSERT_EQ(calls[0]["calls"].size(), 1u) << calls[0].dump();
  const Json& call = calls[0]["calls"][0];
  ASSERT_TRUE(call.contains("result")) << call.dump();
  EXPECT_FALSE(call["result"].value("isError", false)) << call.dump();
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/tool.txt"), "from the tool server\n") << call.dump() << o.out;
  EXPECT_EQ(Status(id), "done") << o.out;
}

// A Makefile whose check writes checked.txt through a script and then
// exits with `code`.
void MakeCheck(const std::string& proj, int code) {
  std::ofstream(proj + "/check.sh") << "#!/bin/sh\necho checked > checked.txt\nexit " << code << "\n";
  ASSERT_EQ(::chmod((proj + "/check.sh").c_str(), 0755), 0);
  std::ofstream(proj + "/Makefile") << "check:\n\t./check.sh\n";
}

// With exec granted and write not, a build inside the OS boundary could not
// write its outputs there: the guard asks for write before it runs it, and
// the approval restarts the Runtime inside a boundary where the build
// writes.
TEST_F(TurnRestartE2E, ABuildWithoutWriteAsksForWriteBeforeItRuns) {
  const platform::FsBoundarySupport& support = platform::ProbeFsBoundary();
  if (!support.available) GTEST_SKIP() << "this kernel offers no Landlock: " << support.text;
  Grant({"read", "exec"});
  MakeCheck(dir_ + "/proj", 0);
  std::string id = Seed("看一下项目");
  e2e::Outcome o = ApprovingTheFirstCard(id, {"read", "exec", "write"},
                                         [&] { return Turn(Json::array({Json{{"sh", "make -s check"}}})); });
  ASSERT_EQ(o.code, 0) << o.out << o.err;

  const Json cards = Log(id).value("permission_requests", Json::array());
  ASSERT_EQ(cards.size(), 1u) << cards.dump() << o.out;
  EXPECT_THAT(cards[0].dump(), HasSubstr("\"write\"")) << cards.dump();
  EXPECT_THAT(cards[0].dump(), HasSubstr("make -s check")) << cards.dump();
  EXPECT_THAT(o.out, HasSubstr("  ↻ 批到「写入文件」会改变沙箱边界")) << o.out;
  EXPECT_EQ(e2e::RecordedRuns(record_).size(), 2u) << e2e::ReadFile(record_) << o.out;
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/checked.txt"), "checked\n") << o.out;
  EXPECT_EQ(Status(id), "done") << o.out;
}

// Refused, the card lets nothing through: the guard refuses the build with
// its reason instead of letting it fail inside the boundary.
TEST_F(TurnRestartE2E, ABuildWithoutWriteWhoseCardIsRefusedDoesNotRun) {
  const platform::FsBoundarySupport& support = platform::ProbeFsBoundary();
  if (!support.available) GTEST_SKIP() << "this kernel offers no Landlock: " << support.text;
  Grant({"read", "exec"});
  MakeCheck(dir_ + "/proj", 0);
  std::string id = Seed("看一下项目");
  e2e::Outcome o = AnsweringTheFirstCard(
      id,
      [&] {
        Admin("POST", std::string("/__fake/workspaces/") + e2e::kWs + "/cards/deny",
              Json{{"device", "cli-e2e"}, {"tiers", Json::array({"write"})}, {"task", id}});
      },
      [&] { return Turn(Json::array({Json{{"sh", "make -s check"}}})); });
  ASSERT_EQ(o.code, 0) << o.out << o.err;

  EXPECT_FALSE(fs::exists(dir_ + "/proj/checked.txt")) << o.out;
  EXPECT_EQ(e2e::RecordedRuns(record_).size(), 1u) << "no restart for a refused card\n" << o.out;
  EXPECT_THAT(o.out, HasSubstr("make -s check —— 跑 make -s check 的产物要落盘，而这一趟没批「写入文件」—— "
                               "外层边界不让它往工作目录里写，批了「写入文件」才跑"))
      << o.out;
}

// The command that asked for the tier runs again inside the new boundary;
// when it fails there too, the approval did not get it through and the
// round is not done: said on the terminal, in the progress list and to the
// next round. The next rounds keep its exits as well: while it still fails
// none of them is done, and the task ends failed.
TEST_F(TurnRestartE2E, AnApprovedCommandThatStillFailsAfterTheRestartFailsTheTask) {
  const platform::FsBoundarySupport& support = platform::ProbeFsBoundary();
  if (!support.available) GTEST_SKIP() << "this kernel offers no Landlock: " << support.text;
  Grant({"read", "write"});
  MakeCheck(dir_ + "/proj", 3);
  std::string id = Seed("看一下项目");
  e2e::Outcome o = ApprovingTheFirstCard(id, {"read", "write", "exec"},
                                         [&] { return Turn(Json::array({Json{{"sh", "make -s check"}}})); });
  ASSERT_EQ(o.code, 0) << o.out << o.err;

  // It did run inside the new boundary: its script wrote its file there.
  // (The turn loop may run another round after the failed one.)
  ASSERT_GE(e2e::RecordedRuns(record_).size(), 2u) << e2e::ReadFile(record_) << o.out;
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/checked.txt"), "checked\n") << o.out;
  const std::string why =
      "批到「执行脚本 / 命令」之后在新边界里重跑了 `make -s check`，它还是没过（退出码 2）—— "
      "批下来的这一档没能让它跑通，这一趟不算完成";
  EXPECT_THAT(o.out, HasSubstr("  ✗ " + why)) << o.out;
  bool told = false;
  for (const auto& l : Progress(id)) {
    told = told || (l.value("kind", "") == "boundary_restart" && l.value("detail", "") == why);
  }
  EXPECT_TRUE(told) << Log(id).value("progress", Json::array()).dump();
  // The failed round is not the task's end: the turn loop runs another,
  // whose Runtime is told why the last one failed.
  const std::vector<Json> runs = e2e::RecordedRuns(record_);
  ASSERT_GE(runs.size(), 3u) << e2e::ReadFile(record_) << o.out;
  EXPECT_THAT(runs[2]["argv"].dump(), HasSubstr("上一轮的裁决：FAILED：" + why)) << runs[2]["argv"].dump();
  EXPECT_EQ(Status(id), "failed") << o.out;
  EXPECT_THAT(o.out, Not(HasSubstr("✓ 完成"))) << o.out;
  std::size_t judged = 0;
  for (std::size_t at = o.out.find("  ✗ " + why); at != std::string::npos; at = o.out.find("  ✗ " + why, at + 1)) ++judged;
  EXPECT_EQ(judged, runs.size() - 1) << o.out;
}

// How often `word` stands in a run's argument vector.
std::size_t Count(const Json& run, const std::string& word) {
  std::size_t n = 0;
  for (const auto& a : run["argv"]) n += a == word ? 1 : 0;
  return n;
}

// Approved for this task only, the tier restarts the Runtime with its
// permission arguments made again from the new grants: the note of a
// task-only grant is told after the restart, and the restarted command line
// carries each argument once, in its place.
TEST_F(TurnRestartE2E, TheRestartedRuntimesPermissionArgumentsFollowTheApproval) {
  const platform::FsBoundarySupport& support = platform::ProbeFsBoundary();
  if (!support.available) GTEST_SKIP() << "this kernel offers no Landlock: " << support.text;
  Grant({"read", "write"});
  MakeCheck(dir_ + "/proj", 0);
  std::string id = Seed("看一下项目");
  e2e::Outcome o = AnsweringTheFirstCard(
      id,
      [&] {
        Admin("POST", std::string("/__fake/workspaces/") + e2e::kWs + "/grants",
              Json{{"device", "cli-e2e"}, {"tiers", Json::array({"exec"})}, {"task", id}});
      },
      [&] { return Turn(Json::array({Json{{"sh", "make -s check"}}})); });
  ASSERT_EQ(o.code, 0) << o.out << o.err;

  // The arguments' notes are told when they are made: before the first
  // run without the tier, again once the approval came.
  const std::string asked = "  ⏸ 一条命令需要「执行脚本 / 命令」，已挂卡等你批准：make -s check";
  const std::string task_only = "  🔓 「执行脚本 / 命令」是你**只为这一条任务**批的，任务结束自动失效（不是长期开关）";
  const std::size_t at = o.out.find(asked);
  ASSERT_NE(at, std::string::npos) << o.out;
  EXPECT_NE(o.out.find(task_only, at), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find(task_only), o.out.find(task_only, at)) << "not granted before the card\n" << o.out;
  EXPECT_THAT(o.out, HasSubstr("  ↻ 批到「执行脚本 / 命令」会改变沙箱边界")) << o.out;

  const std::vector<Json> runs = e2e::RecordedRuns(record_);
  ASSERT_EQ(runs.size(), 2u) << e2e::ReadFile(record_) << o.out;
  for (const auto& run : runs) {
    EXPECT_EQ(Count(run, "--dangerously-skip-permissions"), 1u) << run["argv"].dump();
    EXPECT_EQ(Count(run, "--mcp-config"), 1u) << run["argv"].dump();
  }
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/checked.txt"), "checked\n") << o.out;
  EXPECT_EQ(Status(id), "done") << o.out;
}

}  // namespace
