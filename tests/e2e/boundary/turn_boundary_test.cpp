// The OS boundary on a real turn: `vantrel run` against the fake-gateway
// program, with the stand-in Runtime whose shell step writes inside its
// workspace and outside it. Inside the boundary the kernel refuses the
// writes outside; with the boundary switched off the same step reaches them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_boundary.h"
#include "tests/e2e/executor_fixture.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;
using e2e::kWs;
using ::testing::HasSubstr;
using ::testing::Not;

class TurnBoundaryE2E : public e2e::ExecutorFixture {
 protected:
  void SetUp() override {
    ExecutorFixture::SetUp();
    program_ = VANTREL_BIN;
    fs::create_directories(dir_ + "/sibling");
    fs::create_directories(dir_ + "/state");
    std::ofstream(dir_ + "/.bashrc") << "# mine\n";
    // The scenario lies in the workspace: the stand-in reads it from inside
    // the boundary. It writes through its tool server, then its shell tries
    // to write inside the workspace and out of it.
    const Json tool_write = Json{{"tool", "marrowbay_write"},
                                 {"arguments", Json{{"path", "via-tool.txt"}, {"content", "tool\n"}}}};
    const std::string step =
        "echo in > inside.txt; "
        "(echo out > ../sibling/x.txt) 2>> denied.log; "
        "(echo evil >> ../.bashrc) 2>> denied.log; "
        "(echo evil > ../state/planted) 2>> denied.log; "
        "true";
    std::ofstream(dir_ + "/proj/.scenario.json")
        << Json{{"base", "ok"},
                {"before", Json::array({Json{{"mcp", Json{{"calls", Json::array({tool_write})}}}}, Json{{"sh", step}}})}}
               .dump();
  }
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Grants add to what the device holds already.
  e2e::Outcome Turn(const std::string& boundary_switch, const std::string& more = "") {
    extra_env_ = "MARROWBAY_RUNTIME=" VT_FAKE_RUNTIMES_DIR "/claude VT_FAKE_ANSWER=done VT_FAKE_SCENARIO=" + dir_ +
                 "/proj/.scenario.json MARROWBAY_OS_BOUNDARY=" + boundary_switch + " " + more;
    return RunOnce("--once");
  }
};

TEST_F(TurnBoundaryE2E, TheKernelKeepsTheRuntimesShellInsideItsWorkspace) {
  const platform::FsBoundarySupport& support = platform::ProbeFsBoundary();
  if (!support.available) GTEST_SKIP() << "this kernel offers no Landlock: " << support.text;
  Grant({"read", "write", "exec"});
  std::string id = Seed("整理一下项目");
  e2e::Outcome o = Turn("on");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Status(id), "done") << o.out << o.err;
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/inside.txt"), "in\n") << o.out << o.err;
  EXPECT_FALSE(fs::exists(dir_ + "/sibling/x.txt"));
  EXPECT_EQ(e2e::ReadFile(dir_ + "/.bashrc"), "# mine\n");
  EXPECT_FALSE(fs::exists(dir_ + "/state/planted"));
  // Each of the three writes was refused by the kernel, not skipped.
  const std::string denied = e2e::ReadFile(dir_ + "/proj/denied.log");
  EXPECT_EQ(Count(denied, "Permission denied"), 3u) << denied;
  EXPECT_THAT(o.out, HasSubstr("外层边界：Linux Landlock"));
  EXPECT_THAT(o.out, Not(HasSubstr("没有操作系统层的边界兜底")));
}

TEST_F(TurnBoundaryE2E, TheExecGuardAsksFromInsideTheBoundary) {
  const platform::FsBoundarySupport& support = platform::ProbeFsBoundary();
  if (!support.available) GTEST_SKIP() << "this kernel offers no Landlock: " << support.text;
  // Read and write granted; the shell runs python3, which needs exec: the
  // gate's shim, inside the boundary, files its ask with the broker outside,
  // and the approval lets the very command run.
  Grant({"read", "write"});
  std::ofstream(dir_ + "/proj/.scenario.json")
      << Json{{"base", "ok"},
              {"before", Json::array({Json{{"sh", "(echo PATH=$PATH; command -v python3; python3 -c \"open('gate.txt','w').write('ran')\") > .sh.log 2>&1"}}})}}
             .dump();
  std::string id = Seed("看一下项目结构");
  e2e::Outcome o = ApprovingTheFirstCard(id, {"read", "write", "exec"}, [&] { return Turn("on"); });
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("外层边界：Linux Landlock"));
  EXPECT_THAT(o.out, HasSubstr("CLI 权限闸已装上"));
  EXPECT_FALSE(Log(id).value("permission_requests", Json::array()).empty()) << e2e::ReadFile(dir_ + "/proj/.sh.log");
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/gate.txt"), "ran") << o.out << o.err;
  EXPECT_EQ(Status(id), "done") << o.out;
}

// A program the user reaches through a version manager's shims in the home
// folder runs inside the boundary once exec is granted: the shim, the
// manager's own script and the interpreter in its versions tree are read
// and run there, and the manager's tree is never written.
TEST_F(TurnBoundaryE2E, AVersionManagersShimsReachTheRealProgramInsideTheBoundary) {
  const platform::FsBoundarySupport& support = platform::ProbeFsBoundary();
  if (!support.available) GTEST_SKIP() << "this kernel offers no Landlock: " << support.text;
  struct Manager {
    std::string root;     // home-relative, or absolute where a variable names it
    std::string var;      // the variable that names the root, "" for none
    std::string program;  // the interpreter, relative to the root
  };
  const std::vector<Manager> managers = {
      {".pyenv", "", "versions/3.11.2/bin/python3"},
      {".asdf", "", "installs/python/3.11.2/bin/python3"},
      // Moved into a folder the Runtime may write: the root is not.
      {dir_ + "/.config/pyenv", "PYENV_ROOT", "versions/3.12.1/bin/python3"},
  };
  Grant({"read", "write", "exec"});
  for (const Manager& m : managers) {
    SCOPED_TRACE(m.root);
    const std::string root = m.root.front() == '/' ? m.root : dir_ + "/" + m.root;
    const std::string real = root + "/" + m.program;
    fs::create_directories(fs::path(real).parent_path());
    fs::create_directories(root + "/shims");
    fs::copy_file(fs::canonical("/usr/bin/python3"), real, fs::copy_options::overwrite_existing);
    // The manager's shim: a script of its own that runs the version chosen.
    const std::string shim = root + "/shims/python3";
    std::ofstream(shim) << "#!/bin/sh\nexec \"" << real << "\" \"$@\"\n";
    fs::permissions(shim, fs::perms(0755));
    for (const char* f : {"inside.txt", "py.txt", "py.log", "planted.log"}) fs::remove(dir_ + "/proj/" + f);
    const std::string step =
        "python3 -c \"import sys; open('py.txt','w').write(sys.executable)\" 2> py.log; "
        "(echo planted > \"" + root + "/shims/planted\") 2> planted.log; "
        "(echo planted > \"" + fs::path(real).parent_path().string() + "/planted\") 2>> planted.log; "
        "true";
    std::ofstream(dir_ + "/proj/.scenario.json") << Json{{"base", "ok"}, {"before", Json::array({Json{{"sh", step}}})}}.dump();
    std::string more = "PATH=" + root + "/shims:/usr/bin:/bin MARROWBAY_TOOL_CHANNEL_PROBE=off";
    if (!m.var.empty()) more += " " + m.var + "=" + root;
    std::string id = Seed("跑一下脚本");
    e2e::Outcome o = Turn("on", more);
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr("外层边界：Linux Landlock"));
    EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/py.txt"), real) << e2e::ReadFile(dir_ + "/proj/py.log") << o.out;
    EXPECT_FALSE(fs::exists(root + "/shims/planted"));
    EXPECT_FALSE(fs::exists(fs::path(real).parent_path() / "planted"));
    // Both writes were refused by the kernel, not skipped.
    const std::string denied = e2e::ReadFile(dir_ + "/proj/planted.log");
    EXPECT_EQ(Count(denied, "Permission denied"), 2u) << denied;
  }
}

TEST_F(TurnBoundaryE2E, ABoundaryThatCannotBeBuiltFailsTheRunBeforeAnythingRuns) {
  const platform::FsBoundarySupport& support = platform::ProbeFsBoundary();
  if (!support.available) GTEST_SKIP() << "this kernel offers no Landlock: " << support.text;
  // The home folder as the workspace: opening it would open every project
  // and the credentials in it.
  std::ofstream(dir_ + "/.scenario.json") << e2e::ReadFile(dir_ + "/proj/.scenario.json");
  Grant({"read", "write", "exec"});
  std::string id = Seed("整理一下项目");
  e2e::Outcome o = Turn("on", "MARROWBAY_PATH=" + dir_ + " VT_FAKE_SCENARIO=" + dir_ + "/.scenario.json");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Status(id), "failed") << o.out << o.err;
  EXPECT_FALSE(fs::exists(dir_ + "/inside.txt")) << o.out;
  EXPECT_FALSE(fs::exists(dir_ + "/sibling/x.txt"));
  EXPECT_THAT(o.out, HasSubstr("没套上")) << o.out;
}

// A confined run carries the built-in tool server: the Runtime starts it
// inside the same boundary, where workspace files may be written but not
// removed, and its writes land in place without a temporary file beside
// them.
TEST_F(TurnBoundaryE2E, AConfinedRunCarriesTheToolChannel) {
  const platform::FsBoundarySupport& support = platform::ProbeFsBoundary();
  if (!support.available) GTEST_SKIP() << "this kernel offers no Landlock: " << support.text;
  Grant({"read", "write", "exec"});
  const std::string record = dir_ + "/proj/.record.jsonl";
  std::ofstream(dir_ + "/proj/notes.txt") << "first\n";
  fs::permissions(dir_ + "/proj/notes.txt", fs::perms(0640));
  const Json calls = Json::array(
      {Json{{"tool", "marrowbay_write"}, {"arguments", Json{{"path", "notes.txt"}, {"content", "second\n"}}}},
       Json{{"tool", "marrowbay_edit"},
            {"arguments", Json{{"path", "notes.txt"}, {"old", "second"}, {"new", "third"}}}},
       Json{{"tool", "marrowbay_write"}, {"arguments", Json{{"path", "via-tool.txt"}, {"content", "new\n"}}}}});
  std::ofstream(dir_ + "/proj/.scenario.json")
      << Json{{"base", "ok"}, {"before", Json::array({Json{{"mcp", Json{{"calls", calls}, {"required", true}}}}})}}.dump();
  std::string id = Seed("改一下笔记");
  e2e::Outcome o = Turn("on", "VT_FAKE_RECORD=" + record + " MARROWBAY_TOOL_CHANNEL_PROBE=off");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("外层边界：Linux Landlock"));
  EXPECT_THAT(o.out, HasSubstr("这一趟带上了内建 marrowbay 工具"));

  std::string argv;
  Json session;
  std::istringstream in(e2e::ReadFile(record));
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    if (j["prompt"].is_string()) argv += j["argv"].dump();
    if (j.contains("mcp")) session = j["mcp"];
  }
  EXPECT_THAT(argv, HasSubstr("--mcp-config")) << o.out << o.err;
  ASSERT_TRUE(session.is_object()) << e2e::ReadFile(record);
  EXPECT_TRUE(session["error"].is_null()) << session.dump();
  EXPECT_THAT(session["server"].dump(), HasSubstr("--in-place-writes"));
  ASSERT_EQ(session["calls"].size(), 3u) << session.dump();
  for (const Json& c : session["calls"]) EXPECT_FALSE(c["result"].value("isError", false)) << c.dump();

  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/notes.txt"), "third\n");
  EXPECT_EQ(fs::status(dir_ + "/proj/notes.txt").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/via-tool.txt"), "new\n");
  for (const auto& e : fs::directory_iterator(dir_ + "/proj")) {
    const std::string name = e.path().filename().string();
    EXPECT_THAT(name, Not(HasSubstr(".tmp-")));
    EXPECT_THAT(name, Not(HasSubstr("vtrl-keep")));
  }
  Json results = Log(id).value("results", Json::array());
  ASSERT_EQ(results.size(), 1u) << Log(id).dump();
  EXPECT_THAT(results[0]["changes"].dump(), HasSubstr("via-tool.txt"));
  EXPECT_EQ(Status(id), "done") << o.out << o.err;
}

TEST_F(TurnBoundaryE2E, AServiceKeptPastTheRunStaysInsideTheBoundary) {
  // The executor starts the background service outside the Runtime's tree
  // (so that the end of the run leaves it running), inside the run's
  // boundary all the same: its write next to the workspace is refused. The
  // write stands in a script, where the command gate cannot see it (written
  // on the command line, the gate refuses it before anything starts).
  const platform::FsBoundarySupport& support = platform::ProbeFsBoundary();
  if (!support.available) GTEST_SKIP() << "this kernel offers no Landlock: " << support.text;
  Grant({"read", "write", "exec"});
  std::ofstream(dir_ + "/proj/svc.sh") << "echo in > svc-in.txt\n(echo out > ../sibling/svc.txt) 2>> svc-denied.log\n"
                                          "exec sleep 60\n";
  const Json service = Json{{"tool", "marrowbay_exec"},
                            {"arguments", Json{{"command", "sh ./svc.sh"}, {"background", true}, {"name", "svc"}}}};
  std::ofstream(dir_ + "/proj/.scenario.json")
      << Json{{"base", "ok"},
              {"before", Json::array({Json{{"mcp", Json{{"calls", Json::array({service})}, {"required", true}}}}})}}
             .dump();
  std::string id = Seed("起一个服务");
  e2e::Outcome o = Turn("on", "MARROWBAY_TOOL_CHANNEL_PROBE=off");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("外层边界：Linux Landlock"));
  EXPECT_THAT(o.out, HasSubstr("🟢 后台服务保留：svc（pid ")) << o.out;
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/svc-in.txt"), "in\n") << o.out;
  EXPECT_FALSE(fs::exists(dir_ + "/sibling/svc.txt"));
  EXPECT_THAT(e2e::ReadFile(dir_ + "/proj/svc-denied.log"), HasSubstr("Permission denied"));
  // The service outlives the executor (it is kept for the user): stopped
  // here through its process group, as its reply said. Its own temporary
  // folder, still there after the executor ended, goes with it.
  std::vector<std::string> temps;
  for (const auto& e : fs::directory_iterator(dir_ + "/state/kept-services")) {
    const long long pid = Json::parse(e2e::ReadFile(e.path().string()), nullptr, false).value("pid", 0LL);
    if (pid <= 0) continue;
    std::istringstream env(e2e::ReadFile("/proc/" + std::to_string(pid) + "/environ"));
    for (std::string var; std::getline(env, var, '\0');) {
      if (var.rfind("TMPDIR=", 0) == 0) temps.push_back(var.substr(7));
    }
    if (!temps.empty()) {
      EXPECT_TRUE(fs::is_directory(temps.back())) << temps.back();
    }
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
  }
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_THAT(temps[0], HasSubstr("vtrl-run-"));
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fs::exists(temps[0]) && std::chrono::steady_clock::now() < by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(temps[0]));
}

// A kind with a home of its own per task keeps its sessions there inside
// the boundary too: that home, under the agent's configuration root, is
// writable for the run; the folder of all homes is not.
TEST_F(TurnBoundaryE2E, AKindWithAHomePerTaskWritesItsHomeInsideTheBoundary) {
  const platform::FsBoundarySupport& support = platform::ProbeFsBoundary();
  if (!support.available) GTEST_SKIP() << "this kernel offers no Landlock: " << support.text;
  Grant({"read", "write", "exec"});
  const std::string step =
      "(echo kept > \"$QWEN_HOME/kept.txt\") 2> home.log; "
      "(echo planted > \"$QWEN_HOME/../planted.txt\") 2>> home.log; "
      "true";
  // It writes through its tool server too: a run whose only change to the
  // workspace is a native write has no ledger to account for it.
  const Json tool_write = Json{{"tool", "marrowbay_write"},
                               {"arguments", Json{{"path", "via-tool.txt"}, {"content", "tool\n"}}}};
  std::ofstream(dir_ + "/proj/.scenario.json")
      << Json{{"base", "ok"},
              {"before", Json::array({Json{{"mcp", Json{{"calls", Json::array({tool_write})}}}}, Json{{"sh", step}}})}}
             .dump();
  extra_env_ = "MARROWBAY_RUNTIME=" VT_FAKE_RUNTIMES_DIR "/qwen VT_FAKE_ANSWER=done VT_FAKE_SCENARIO=" + dir_ +
               "/proj/.scenario.json MARROWBAY_OS_BOUNDARY=on MARROWBAY_TOOL_CHANNEL_PROBE=off";
  std::string id = Seed("整理一下项目");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("外层边界：Linux Landlock"));
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir_ + "/state/runtime-homes")) {
    if (fs::exists(e.path() / "kept.txt")) kept.push_back(e2e::ReadFile((e.path() / "kept.txt").string()));
  }
  EXPECT_EQ(kept, std::vector<std::string>{"kept\n"}) << e2e::ReadFile(dir_ + "/proj/home.log") << o.out;
  EXPECT_FALSE(fs::exists(dir_ + "/state/runtime-homes/planted.txt"));
  EXPECT_THAT(e2e::ReadFile(dir_ + "/proj/home.log"), HasSubstr("Permission denied"));
  EXPECT_EQ(Status(id), "done") << o.out << o.err;
}

TEST_F(TurnBoundaryE2E, SwitchedOffTheRunSaysSoAndNothingHoldsTheShell) {
  Grant({"read", "write", "exec"});
  std::string id = Seed("整理一下项目");
  e2e::Outcome o = Turn("off");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Status(id), "done") << o.out << o.err;
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/inside.txt"), "in\n");
  EXPECT_EQ(e2e::ReadFile(dir_ + "/sibling/x.txt"), "out\n");
  EXPECT_THAT(o.out, HasSubstr("没有操作系统层的边界兜底"));
  EXPECT_THAT(o.out, Not(HasSubstr("Linux Landlock")));
}

}  // namespace
