// A tier approved while the Runtime runs: `vantrel run` against the
// fake-gateway program with the stand-in Runtime inside the Linux OS
// boundary. A command that needs the approved tier cannot run inside the
// boundary the run started in; the Runtime is stopped and started again,
// with its session, inside the boundary of the new grants, where the
// command runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "executor_fixture.h"
#include "platform/fs_boundary.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;
using ::testing::HasSubstr;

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

}  // namespace
