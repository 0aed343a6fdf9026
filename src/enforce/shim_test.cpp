/*
 * Runs the command guard inside the test process and checks which start-up names make a program a
 * shim, which commands are let through, and what the journal and the ask file hold afterwards.
 * ShimRunTest builds a real gate in a temporary folder, with dummy programs behind its shim
 * folder, and replaces the environment, the working directory and exec by members a test can
 * alter. The recorded exec path, the text in err and the drained journal then show the outcome.
 * The guard caches its context and lookups, so the helpers reset those caches before a run.
 * ShimWaitTest adds a wait, so that an ask is filed.
 */
#include "enforce/shim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "enforce/asks.h"
#include "enforce/enforce_test_util.h"
#include "enforce/exec_gate.h"
#include "enforce/gate_files.h"
#include "enforce/guard_decision.h"
#include "vocab/scope.h"

namespace enforce {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Covers the pure name and path decisions, which need no files. "Git.exe" loses its ending and its
// capitals and gives "git"; "/x/." and "/x/" leave no usable base name and so give no shim.
TEST(StartUpTest, NamesAndForwarding) {
  EXPECT_EQ(ShimDispatchName("/g/t-1/bin/Git.exe", true), std::make_pair(std::string("git"), true));
  for (const char* own : {"/x/vantrel", "/x/VTRL.exe", "/x/marrowbay-cli", "/x/.", "/x/"}) {
    EXPECT_FALSE(ShimDispatchName(own, true).second) << own;
  }
  EXPECT_FALSE(ShimDispatchName("/g/bin/python", false).second) << "no gate, no shim";

  // A PATH lookup that fails for whatever name it is given, as when nothing lies behind the shim.
  auto look_none = [](std::string_view n, std::string_view, std::string_view) -> base::Result<std::string> {
    return base::Error::New(std::string(n) + ": executable file not found in PATH");
  };
  // Builds a lookup that finds the same file whatever is asked, so that the verdict hangs on how
  // that file compares with the running program.
  auto look_at = [](std::string where) {
    return [where](std::string_view, std::string_view, std::string_view) -> base::Result<std::string> { return where; };
  };
  // Comparing the texts is enough here, because none of these paths has to exist on disk.
  auto same = [](const std::string& a, const std::string& b) { return a == b; };
  using platform::Os;
  // A copy named tool outside the shim folder, nothing on PATH: it is not a shim.
  EXPECT_TRUE(ShimForwardVerdict("/opt/tool", "tool", "/usr/bin", "/g/bin", look_none, same, false, Os::kLinux));
  // The shim itself with nothing behind it: a shim (that will answer 127).
  EXPECT_FALSE(ShimForwardVerdict("/g/bin/git", "git", "/usr/bin", "/g/bin", look_none, same, false, Os::kLinux));
  // The lookup finds a different file from the running one, so forwarding leads on to a real
  // command.
  EXPECT_FALSE(ShimForwardVerdict("/g/bin/git", "git", "", "/g/bin", look_at("/usr/bin/git"), same, false, Os::kLinux));
  // The lookup comes back to /opt/tool, the program that is running; forwarding there would start
  // it over and over.
  EXPECT_TRUE(ShimForwardVerdict("/opt/tool", "tool", "", "/g/bin", look_at("/opt/tool"), same, false, Os::kLinux));
  EXPECT_TRUE(ShimForwardVerdict(R"(C:\G\BIN\x.exe)", "x", "", R"(c:\g\bin\)", look_none, same, true, Os::kWindows) ==
              false);

  EXPECT_EQ(ForeignNameRefusal("/usr/local/bin/vantrel", "vtrl"), "");
  // An empty program path is not held against the start, and "vantrel-dev" passes because it
  // begins with an own name.
  EXPECT_EQ(ForeignNameRefusal("", "/opt/vantrel-dev"), "");
  std::string why = ForeignNameRefusal("/home/u/bin/git", "git");
  EXPECT_NE(why.find("「git」"), std::string::npos);
  EXPECT_NE(ForeignNameRefusal("/usr/bin/vantrel", "git"), "") << "argv[0] counts too (a symbolic link)";
}

// A gate with real folders: shims, a folder of "real" programs behind them,
// and a workspace; the shim runs in this process with a recording exec.
class ShimRunTest : public ::testing::Test {
 protected:
  // The order matters: the programs and the workspace must exist before the gate is prepared, and
  // the environment can be filled in only once the gate knows its shim folder and context path.
  void SetUp() override {
    ResetShimCachesForTest();
    // Keeps the ask timing in milliseconds, so that a test in which nobody answers ends quickly.
    SetAskTimingForTest(AskTiming{std::chrono::milliseconds(20), std::chrono::milliseconds(300)});
    WriteText(t / "build/vantrel", "v", 0755);
    WriteText(t / "build/vantrel-guard", "g", 0755);
    for (const char* p : {"git", "ls", "curl", "bash", "python3"}) WriteText(t / "real/" + std::string(p), "", 0755);
    fs::create_directories(t / "ws");
    GateEnv genv;
    genv.gate_root = t / "gate";
    genv.self_exe = t / "build/vantrel";
    genv.path = t / "real";
    // Answers every variable with an empty text, so the settings of the machine running the tests
    // do not reach the gate.
    genv.getenv = [](const std::string&) { return std::string(); };
    vocab::ScopedPerms scope;
    scope.TaskID = "task-1";
    scope.Workspace = t / "ws";
    // Reading is the one tier granted. That is why "git status" and "ls -la" pass in the tests
    // below while curl is refused.
    scope.Device = {{"read", true}};
    // wait_sec is read here, so a derived fixture has to set it before it calls this SetUp.
    gate = PrepareExecGate("task-1", "claude", std::chrono::seconds(wait_sec), scope, genv);
    ASSERT_TRUE(gate->Built()) << gate->reason();
    // The shim folder comes first, so the guard has to skip it to reach the programs in "real"
    // rather than find itself.
    vars["PATH"] = gate->shim_dir() + ":" + (t / "real");
    vars["MARROWBAY_EXEC_GATE"] = gate->ctx_path();
    host.getenv = [this](const std::string& n) { return vars.count(n) ? vars[n] : std::string(); };
    host.cwd = t / "ws";
    // Records the call and returns no error, where a real exec would not come back. RunExecGuard
    // therefore returns to the test, and code 0 stands for "was handed to exec".
    host.exec = [this](const std::string& path, const std::vector<std::string>& argv) {
      exec_path = path;
      exec_argv = argv;
      return base::Error();
    };
  }
  // The timing is set through a free function and not through the fixture, so it would carry over
  // into later tests if it were not put back.
  void TearDown() override { SetAskTimingForTest(std::nullopt); }

  // Clears the text and the path of the previous run but not exec_argv. After a refusal exec_argv
  // still holds the arguments of an earlier run, so whether something was started is told by
  // exec_path.
  ShimResult Run(std::vector<std::string> args) {
    err.str("");
    exec_path.clear();
    ResetShimCachesForTest();
    return RunExecGuard(args, err, host);
  }
  // Draining takes the entries away: a second call returns just what was journaled since the
  // first, and the counts in the tests rely on that.
  std::vector<GateEntry> Journal() { return gate->Drain(); }

  // Seconds a shim may wait for a missing tier; with 0 it refuses at once and files no ask.
  int wait_sec = 0;
  TempDir t;
  std::shared_ptr<ExecGate> gate;
  std::map<std::string, std::string> vars;
  ShimHost host;
  std::ostringstream err;
  std::string exec_path;
  std::vector<std::string> exec_argv;
};

TEST_F(ShimRunTest, AllowedCommandReplacesTheShimWithTheRealProgram) {
  auto r = Run({"--name", "git", "--", "status", "--short"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(exec_path, t / "real/git");
  // The first argument stays the bare name "git", although the program started is the full path
  // behind the shim folder.
  EXPECT_EQ(exec_argv, (std::vector<std::string>{"git", "status", "--short"}));
  auto j = Journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].command, "git status --short");
  EXPECT_EQ(j[0].verdict, "allow");
}

TEST_F(ShimRunTest, RefusalWithoutAWaitNeverAsks) {
  auto r = Run({"--name", "curl", "--", "https://example.com/x"});
  EXPECT_EQ(r.code, kShimRefused);
  EXPECT_TRUE(exec_path.empty());
  EXPECT_NE(err.str().find("⛔︎ MarrowBay 权限闸拦下了这条命令：\n   curl https://example.com/x\n"), std::string::npos)
      << err.str();
  EXPECT_NE(err.str().find("（这道闸在 MarrowBay 的执行体里，与 Runtime 是哪一家无关）"), std::string::npos);
  auto j = Journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].verdict, "need_grant");
  EXPECT_EQ(ReadText(gate->req_path()), "") << "a wait of 0 files no ask";
}

TEST_F(ShimRunTest, GuardedShellsJudgeTheirPayload) {
  // "-o" takes "pipefail" as its value, so the parser has to step over both words to find "-c" and
  // its payload.
  EXPECT_EQ(Run({"--name", "bash", "--", "-o", "pipefail", "-c", "curl https://example.com"}).code, kShimRefused);
  EXPECT_EQ(Journal().at(0).command, "curl https://example.com");
  EXPECT_EQ(Run({"--name", "bash", "--", "-lc", "ls -la"}).code, 0);
  // The payload "ls -la" is what gets judged, yet the shell receives its original words unchanged.
  EXPECT_EQ(exec_argv, (std::vector<std::string>{"bash", "-lc", "ls -la"}));
  // A script or an interactive shell starts without a decision or a line.
  EXPECT_EQ(Run({"--name", "bash", "--", "script.sh"}).code, 0);
  // One entry for two runs since the last drain: "ls -la" left a line and "script.sh" left none.
  EXPECT_EQ(Journal().size(), 1u);
  // Options that cannot be read: the whole line is judged (and running a
  // shell needs exec).
  EXPECT_EQ(Run({"--name", "bash", "--", "--bogus", "-c", "ls"}).code, kShimRefused);
  EXPECT_EQ(Journal().back().command, "bash --bogus -c ls");
}

TEST_F(ShimRunTest, NoContextOrABrokenOneRefusesEverything) {
  // A blank value counts as no gate at all, not as a path named by a space.
  vars["MARROWBAY_EXEC_GATE"] = " ";
  EXPECT_EQ(Run({"--name", "git", "--", "status"}).code, kShimRefused);
  EXPECT_EQ(err.str(), "⛔︎ MarrowBay 权限闸：拿不到这一趟的授权上下文，拒绝执行 git\n");
  vars["MARROWBAY_EXEC_GATE"] = t / "missing.json";
  EXPECT_EQ(Run({"--name", "git"}).code, kShimRefused);
  EXPECT_NE(err.str().find("读不到授权上下文"), std::string::npos);
  // JSON cut off in the middle: the file can be read but not parsed, which has a message of its
  // own, apart from the missing file above.
  WriteText(t / "broken.json", "{\"granted\":");
  vars["MARROWBAY_EXEC_GATE"] = t / "broken.json";
  EXPECT_EQ(Run({"--name", "git"}).code, kShimRefused);
  EXPECT_NE(err.str().find("授权上下文坏了"), std::string::npos);
  EXPECT_TRUE(exec_path.empty());
  EXPECT_TRUE(Journal().empty());
}

TEST_F(ShimRunTest, AShimJudgesByTheContextBesideItsOwnFolder) {
  // Started from the gate's shim folder, the environment's context does not
  // count: the one beside the folder does.
  host.exe = gate->shim_dir() + "/git";
  // This path alone would refuse the command, as the test above shows, so a success proves that
  // the context beside the folder was used.
  vars["MARROWBAY_EXEC_GATE"] = t / "missing.json";
  EXPECT_EQ(Run({"--name", "git", "--", "status"}).code, 0) << err.str();
  EXPECT_EQ(exec_path, t / "real/git");
  EXPECT_EQ(Journal().size(), 1u);
  // A gate-shaped folder whose context names another shim folder refuses.
  auto ctx = ReadGateContext(gate->ctx_path());
  ASSERT_TRUE(ctx.ok());
  fs::create_directories(t / "forged/t-1/bin");
  // The context is copied unchanged and still names the real gate's shim folder, while the program
  // lies in forged/t-1/bin. That mismatch is what refuses it.
  ASSERT_FALSE(WriteGateContext(t / "forged/t-1/gate.json", *ctx));
  host.exe = t / "forged/t-1/bin/git";
  // The environment points at a good context again, to show that it cannot stand in for the
  // mismatched one beside the program.
  vars["MARROWBAY_EXEC_GATE"] = gate->ctx_path();
  EXPECT_EQ(Run({"--name", "git", "--", "status"}).code, kShimRefused);
  EXPECT_EQ(err.str(), "⛔︎ MarrowBay 权限闸：授权上下文不是这个垫片目录的，拒绝执行 git\n");
  EXPECT_TRUE(exec_path.empty());
}

TEST_F(ShimRunTest, ArgumentsNotFoundAndCannotStart) {
  // The option has no value, which is a usage error carried in `error` and not an exit code of the
  // guard.
  auto none = Run({"--name"});
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error.message(), "exec-guard: 没说要转发哪个命令");
  EXPECT_EQ(Run({"--name", "bogus", "--name", "git", "--", "log"}).code, 0);
  EXPECT_EQ(exec_argv.at(0), "git") << "the later --name wins";
  // grep passes the judgement but was not written to the "real" folder, so the lookup behind the
  // shim fails and gives 127.
  EXPECT_EQ(Run({"--name", "grep", "--", "-q", "x", "notes.txt"}).code, kShimNotFound) << err.str();
  EXPECT_EQ(err.str(), "grep: command not found\n");
  // An exec that returns an error stands for a program that was found but could not be started,
  // which gives 126.
  host.exec = [](const std::string&, const std::vector<std::string>&) { return base::Error::New("exec format error"); };
  EXPECT_EQ(Run({"--name", "ls"}).code, kShimCannotRun);
  EXPECT_NE(err.str().find("ls: exec format error"), std::string::npos);
}

TEST_F(ShimRunTest, CommandsRunElsewhereAreJudgedWhereTheyRun) {
  fs::create_directories(t / "sibling");
  // "notes.txt" is relative, so what it names depends on the working directory; "sibling" lies
  // next to the workspace, not inside it.
  host.cwd = t / "sibling";
  WriteText(t / "real/rm", "", 0755);
  EXPECT_EQ(Run({"--name", "rm", "--", "notes.txt"}).code, kShimRefused);
  EXPECT_TRUE(exec_path.empty());
}

// Each argument is one literal word: shell syntax inside an argument can
// neither hide an operand from the decision nor make a harmless one look
// unjudgeable.
// The journal stamp takes the offset the gate worked out while it holds and
// TZ is the one it was worked out for; otherwise the system's.
TEST_F(ShimRunTest, JournalStampsTakeTheGatesOffsetOnlyWhereItHolds) {
  auto stored = ReadGateContext(gate->ctx_path());
  ASSERT_TRUE(stored.ok());
  const int64_t now = base::Time::NowUTC().unix_sec;
  EXPECT_LE(stored->stamp_from, now);
  EXPECT_GT(stored->stamp_until, now) << "the gate works out the offset for the days ahead";
  struct Case {
    const char* what;
    int64_t from, until;
    std::optional<std::string> tz;
    bool gates_offset;
  } cases[] = {
      {"span holds, TZ as recorded", now - 60, now + 3600, std::nullopt, true},
      {"another TZ", now - 60, now + 3600, "UTC0", false},
      {"span over", now - 7200, now - 3600, std::nullopt, false},
      {"span not begun", now + 3600, now + 7200, std::nullopt, false},
  };
  for (const auto& c : cases) {
    GateContext ctx = *stored;
    // 5 h 45 min is 20700 seconds and is written "+05:45", an uncommon offset that is easy to tell
    // from the system's own.
    ctx.stamp_offset_sec = 5 * 3600 + 45 * 60;
    ctx.stamp_from = c.from;
    ctx.stamp_until = c.until;
    // An unset TZ reads as an empty text through the host's getenv, so it matches this recorded
    // value; "UTC0" does not.
    ctx.stamp_tz = "";
    ASSERT_FALSE(WriteGateContext(gate->ctx_path(), ctx));
    if (c.tz) {
      vars["TZ"] = *c.tz;
    } else {
      vars.erase("TZ");
    }
    ASSERT_EQ(Run({"--name", "git", "--", "status"}).code, 0) << c.what;
    std::string text = ReadText(gate->journal_path());
    // Earlier cases leave their entries in the journal, so the search runs from the end to find
    // the newest stamp.
    auto at = text.rfind("\"at\":\"");
    ASSERT_NE(at, std::string::npos) << text;
    // The marker "at":" is 6 characters long, so the stamp starts at at + 6 and runs up to the
    // next quote.
    std::string stamp = text.substr(at + 6, text.find('"', at + 6) - at - 6);
    EXPECT_EQ(stamp.size() > 6 && stamp.substr(stamp.size() - 6) == "+05:45", c.gates_offset) << c.what << ": " << stamp;
    auto parsed = base::ParseRFC3339(stamp);
    ASSERT_TRUE(parsed.ok()) << stamp;
    // The offset changes how the time is written, not which moment it means, so the parsed stamp
    // must be close to now in both outcomes.
    EXPECT_LE(std::llabs(parsed->unix_sec - base::Time::NowUTC().unix_sec), 60) << "the instant is now either way";
  }
}

TEST_F(ShimRunTest, ArgumentsAreJudgedAsTheLiteralWordsThatRun) {
  WriteText(t / "real/rm", "", 0755);
  WriteText(t / "ws/ok.txt", "x");
  // A shell would take "#" as the start of a comment and never see the path after it. Here it is
  // an ordinary word, so the file outside the workspace still counts.
  EXPECT_EQ(Run({"--name", "rm", "--", "ok.txt", "#", (t / "outside.txt")}).code, kShimRefused);
  EXPECT_TRUE(exec_path.empty());
  EXPECT_EQ(Journal().back().command, "rm ok.txt '#' " + (t / "outside.txt"));
  WriteText(t / "real/echo", "", 0755);
  EXPECT_EQ(Run({"--name", "echo", "--", "it's (1)", "$HOME"}).code, 0) << err.str();
  EXPECT_EQ(exec_argv, (std::vector<std::string>{"echo", "it's (1)", "$HOME"}));
  // The journal quotes words a shell would read differently: the apostrophe closes the quotes, is
  // written as \' and opens them again. The program itself got the plain words.
  EXPECT_EQ(Journal().back().command, "echo 'it'\\''s (1)' '$HOME'");
}

// The guard's own program decides from its file name what it is: a shim of
// the gate whose folder holds it, the exec-guard words under its own name,
// and nothing under any other name.
TEST_F(ShimRunTest, TheGuardProgramActsByTheNameItRunsUnder) {
  // Does for RunGuardProgram what Run does for RunExecGuard, and also sets the program path, from
  // which the guard works out what it is.
  auto guard = [&](std::string exe, std::vector<std::string> argv) {
    err.str("");
    exec_path.clear();
    ResetShimCachesForTest();
    host.exe = std::move(exe);
    return RunGuardProgram(argv, err, host);
  };
  EXPECT_EQ(guard(gate->shim_dir() + "/git", {"git", "status"}), 0) << err.str();
  EXPECT_EQ(exec_path, t / "real/git");
  EXPECT_EQ(exec_argv, (std::vector<std::string>{"git", "status"}));
  EXPECT_EQ(guard(gate->shim_dir() + "/curl", {"curl", "https://example.com"}), kShimRefused);
  EXPECT_TRUE(exec_path.empty());
  ASSERT_EQ(Journal().size(), 2u);

  // Under its own name: the words of `vantrel exec-guard`.
  const std::string copy = gate->guard_dir() + "/vantrel-guard";
  EXPECT_EQ(guard(copy, {"vantrel-guard", "--name", "ls", "--", "-la"}), 0) << err.str();
  EXPECT_EQ(exec_argv, (std::vector<std::string>{"ls", "-la"}));
  EXPECT_EQ(Journal().size(), 1u);
  EXPECT_EQ(guard(copy, {"vantrel-guard"}), 1);
  EXPECT_EQ(err.str(), "错误: exec-guard: 没说要转发哪个命令\n");

  // Not a shim of a gate (no gate set), or a name whose command is this
  // very program: nothing runs.
  WriteText(t / "elsewhere/git", "", 0755);
  // With no gate set, a file named git outside a shim folder is no shim, and "git" is not an own
  // name either, so it is refused.
  vars.erase("MARROWBAY_EXEC_GATE");
  EXPECT_EQ(guard(t / "elsewhere/git", {"git", "status"}), kShimCannotRun);
  EXPECT_NE(err.str().find("却以「git」这个名字启动"), std::string::npos) << err.str();
  vars["MARROWBAY_EXEC_GATE"] = gate->ctx_path();
  // Apart from the shim folder, PATH now leads to "elsewhere" alone, so looking up git finds the
  // running program itself.
  vars["PATH"] = gate->shim_dir() + ":" + (t / "elsewhere");
  EXPECT_EQ(guard(t / "elsewhere/git", {"git", "status"}), kShimCannotRun);
  EXPECT_TRUE(exec_path.empty());
  EXPECT_TRUE(Journal().empty());
}

// A command the Runtime restarted for, run again: a child the guard waits
// for, its exit code journaled and passed on. Any other command still
// replaces the shim.
TEST_F(ShimRunTest, ACommandRunAgainAfterARestartIsWaitedFor) {
  // A script that really runs is needed here, because a repeated command is started as a child and
  // does not go through the recording exec.
  WriteText(t / "real/git", "#!/bin/sh\nexit 3\n", 0755);
  ASSERT_FALSE(gate->RefreshGranted({}, {"git status"}));
  EXPECT_EQ(Run({"--name", "git", "--", "status"}).code, 3) << err.str();
  EXPECT_TRUE(exec_path.empty());
  auto j = Journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].verdict, "allow");
  EXPECT_TRUE(j[0].rerun);
  EXPECT_EQ(j[0].exit_code, 3);
  // The entry reads back as written.
  const std::optional<GateEntry> again = DecodeGateEntry(base::WriteJson(ToJson(j[0])));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->rerun);
  EXPECT_EQ(again->exit_code, 3);

  // "git log" is not in the list given to RefreshGranted, so it takes the usual way through exec
  // and its entry is not marked as a rerun.
  EXPECT_EQ(Run({"--name", "git", "--", "log"}).code, 0);
  EXPECT_EQ(exec_path, t / "real/git");
  EXPECT_FALSE(Journal().at(0).rerun);
}

class ShimWaitTest : public ShimRunTest {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, which passes the wait on to the gate as it is prepared.
    wait_sec = 2;
    ShimRunTest::SetUp();
  }
};

// Nothing in this test answers asks, so the shim files one, gets no receipt and refuses. The ask
// itself must still be complete: the missing tier, the wait of 2 seconds and the reason.
TEST_F(ShimWaitTest, WithoutABrokerTheAskTimesOutOnItsReceipt) {
  EXPECT_EQ(Run({"--name", "curl", "--", "https://example.com"}).code, kShimRefused);
  EXPECT_NE(err.str().find("⛔︎ MarrowBay 权限闸：执行体没有应答（5s内没有收到受理回执）"), std::string::npos) << err.str();
  auto asks = ReadAllLines(gate->req_path());
  ASSERT_EQ(asks.size(), 1u);
  auto ask = DecodeGateAsk(asks[0]);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->tier, "web");
  EXPECT_EQ(ask->wait_sec, 2);
  EXPECT_EQ(ask->why, "Runtime 想跑这条命令，而这一趟没有批到「访问互联网」");
}

}  // namespace
}  // namespace enforce
