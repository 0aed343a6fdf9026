/*
 * Drives the daemon commands end to end with a fake schtasks, while folders and config.json are
 * real files in a temporary folder. The fixture wires the fake, the service facts and the lock
 * scan into one WinDaemonEnv; a test sets the answers, calls Run, and checks the printed text, the
 * error and the recorded calls. Answers, facts and calls last for the whole test, so later steps
 * build on earlier ones and their order matters. With nothing set up, the machine has neither task
 * nor known service.
 */
#include "resident/win_daemon.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "resident/win_task.h"
#include "tests/support/os_helpers.h"

namespace resident {
namespace {

namespace fs = std::filesystem;

// schtasks answering from a table keyed by its first argument; every call
// is kept.
class FakeSchtasks : public Schtasks {
 public:
  // For a query the fourth argument, /XML or /FO, joins the key, so the two kinds of query can be
  // answered differently, for example as "/Query /FO".
  SchtasksRun Run(const std::vector<std::string>& args, bool stdout_only) override {
    calls.push_back(args);
    std::string key = args[0] == "/Query" ? args[0] + " " + args[3] : args[0];
    // Holds the callers to the stream rule: standard output alone for the XML query, both streams
    // for the rest. A mix-up comes back as an error.
    if (stdout_only != (key == "/Query /XML")) return {base::Error::New("wrong stream"), ""};
    auto it = answers.find(key);
    // No entry in the table stands for a missing task: the tool fails and says so, for queries and
    // deletes alike.
    if (it == answers.end()) return {base::Error::New("exit status 1"), "ERROR: The system cannot find the file specified."};
    return it->second;
  }
  std::map<std::string, SchtasksRun> answers;
  std::vector<std::vector<std::string>> calls;
};

// The env's callbacks capture this and read facts and scan at call time, so a test can change
// either one between two commands.
class WinDaemon : public ::testing::Test {
 protected:
  WinDaemon() {
    dir_ = vt_test::MakeTempFolder("vt-windaemon-");
    fs::create_directories(dir_ + "/proj");
    env.schtasks = &tasks;
    env.service_facts = [this] { return facts; };
    env.config_path = dir_ + "/config.json";
    env.log_path = dir_ + "/state/daemon.log";
    env.program = dir_ + "/vantrel.exe";
    // An empty file is enough for the check that the task's program exists.
    std::ofstream(env.program) << "";
    env.prog = "vtrl";
    env.scan_locks = [this]() -> base::Result<front::RunLockScan> { return scan; };
    std::ofstream(env.config_path) << R"({"workspace":"ws-1","path":")" << proj() << R"(","max_parallel":2})";
  }
  ~WinDaemon() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  base::Error Run(const front::Words& w) {
    // Cleared so that out holds the text of the latest command alone. The fake's calls are not
    // cleared; tests that count them from zero do so themselves.
    out.str("");
    return RunDaemonWindows(w, env, io);
  }
  std::string proj() const { return dir_ + "/proj"; }
  // The task as the tool shows it: installed for `dir`, in `status`.
  void TaskExists(const std::string& dir, const std::string& status) {
    // The tool's CRLF line ends are kept in the answer, so the trimming in the status code is
    // exercised too.
    tasks.answers["/Query /FO"] = {{}, "TaskName: \\Vantrel Agent\r\nStatus:   " + status + "\r\n"};
    // Once the entities are decoded, the arguments read /c cd /d "dir" && "program" run, the form
    // from which folder and program are parsed back.
    tasks.answers["/Query /XML"] = {
        {}, "<Task><Exec><Command>cmd</Command><Arguments>/c cd /d &quot;" + dir + "&quot; &amp;&amp; &quot;" +
                env.program + "&quot; run</Arguments></Exec></Task>"};
  }

  std::string dir_;
  FakeSchtasks tasks;
  ServiceFacts facts;
  front::RunLockScan scan;
  WinDaemonEnv env;
  // Must stay declared before io, which is initialised from both streams.
  std::ostringstream out, err;
  front::Io io{out, err};
};

TEST_F(WinDaemon, InstallCreatesTheLogOnTaskWithItsFixedArguments) {
  tasks.answers["/Create"] = {{}, "SUCCESS"};
  tasks.answers["/Run"] = {{}, "SUCCESS"};
  ASSERT_FALSE(Run({"install"}));
  const std::string action = "cmd /c cd /d \"" + proj() + "\" && \"" + env.program + "\" run >> \"" + env.log_path + "\" 2>&1";
  // The first of the three calls is the guard's XML query. It fails here for want of an answer,
  // which counts as no task, so creation goes ahead.
  ASSERT_EQ(tasks.calls.size(), 3u);
  EXPECT_EQ(tasks.calls[1], (std::vector<std::string>{"/Create", "/TN", "Vantrel Agent", "/TR", action, "/SC", "ONLOGON", "/F"}));
  EXPECT_EQ(tasks.calls[2], (std::vector<std::string>{"/Run", "/TN", "Vantrel Agent"}));
  EXPECT_TRUE(fs::is_directory(dir_ + "/state"));
  EXPECT_EQ(out.str(), "✓ 常驻已装好（计划任务：Vantrel Agent）\n  工作目录：" + proj() + "\n  日志：    " + env.log_path +
                           "（vtrl logs 可以看）\n  看状态：  vtrl daemon status\n  卸掉：    vtrl daemon uninstall\n");

  // A start that fails is a warning; the install holds.
  tasks.answers["/Run"] = {base::Error::New("exit status 1"), "ERROR: denied\r\n"};
  tasks.calls.clear();
  // The task now exists with the same program and folder, so the guard passes without --force and
  // the failing /Run is reached.
  TaskExists(proj(), "Ready");
  ASSERT_FALSE(Run({"install"}));
  EXPECT_NE(out.str().find("  ⚠️ 任务建好了，但这次没能立刻启动： ERROR: denied\n     下次登录时它会自己起来；也可以直接跑 vtrl run\n"),
            std::string::npos)
      << out.str();

  tasks.answers["/Create"] = {base::Error::New("exit status 1"), "ERROR: Access is denied.\r\n"};
  base::Error e = Run({"install"});
  ASSERT_TRUE(e);
  // rfind with position 0 tests for a prefix. The expected text has no carriage return after
  // "denied.", because the tool's output is trimmed before it goes into the message.
  EXPECT_EQ(e.message().rfind("建计划任务失败: exit status 1\nERROR: Access is denied.\n如果提示「拒绝访问」", 0), 0u) << e.message();
}

TEST_F(WinDaemon, InstallRefusesBeforeAnyTaskIsMade) {
  // A project folder whose name cmd or the scheduler would read again.
  for (const char* name : {"a%PATH%b", "x!y!", "quo\"te"}) {
    fs::create_directories(dir_ + "/" + name);
    // Written through the JSON library because one of the folder names contains a quote, which has
    // to be escaped.
    std::ofstream(env.config_path) << base::Json{{"path", dir_ + "/" + name}}.dump();
    base::Error e = Run({"install"});
    ASSERT_TRUE(e) << name;
    EXPECT_NE(e.message().find("放不进计划任务的命令行"), std::string::npos) << e.message();
  }
  // The paths are checked before the guard asks about the current task, so not even a query was
  // made.
  EXPECT_TRUE(tasks.calls.empty());

  // Another folder already resident: refused without --force, moved with it.
  std::ofstream(env.config_path) << base::Json{{"path", proj()}}.dump();
  // A tool that ends well and says nothing shows no definition to guard.
  tasks.answers["/Query /XML"] = {{}, ""};
  // Creation is made to fail on purpose: getting its error shows that the silent query above did
  // not stop the install at the guard.
  tasks.answers["/Create"] = {base::Error::New("exit status 1"), ""};
  EXPECT_EQ(Run({"install"}).message().rfind("建计划任务失败: exit status 1\n", 0), 0u);
  TaskExists(dir_ + "/old", "Ready");
  base::Error e = Run({"install"});
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("拒绝覆盖"), std::string::npos) << e.message();
  // The last call is the guard's query, so no /Create followed the refusal.
  EXPECT_EQ(tasks.calls.back()[0], "/Query");
  tasks.answers["/Create"] = {{}, "SUCCESS"};
  tasks.answers["/Run"] = {{}, ""};
  ASSERT_FALSE(Run({"install", "--force"}));
  EXPECT_NE(out.str().find("⚠️ --force"), std::string::npos);

  // Without config.json there is no project folder to install for, and the error tells the user to
  // pair first.
  fs::remove(env.config_path);
  e = Run({"install"});
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("先跑一次 vtrl pair（或 init）"), std::string::npos) << e.message();
}

TEST_F(WinDaemon, UninstallAndTheWords) {
  // The delete fails, the probe finds neither task nor service, and so the command succeeds with a
  // note that nothing was installed.
  ASSERT_FALSE(Run({"uninstall"}));
  EXPECT_EQ(out.str(), "✓ 本来就没装\n");
  facts = {true, true};  // only the service is there: the task's delete fails
  base::Error e = Run({"uninstall"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "删计划任务失败: exit status 1\nERROR: The system cannot find the file specified.");
  tasks.answers["/Delete"] = {{}, "SUCCESS"};
  ASSERT_FALSE(Run({"uninstall"}));
  EXPECT_EQ(out.str(), "✓ 常驻已卸掉\n  手机上再说话就没人接了——需要时用 vtrl run 或重新 daemon install\n");

  EXPECT_EQ(Run({"start"}).message(), "daemon 只有 install / uninstall / status，不认识 \"start\"");
  EXPECT_EQ(Run({"uninstall", "--force"}).message(), "daemon --force 只对 install 有意义（\"uninstall\" 不接受它）");
}

TEST_F(WinDaemon, StatusOfTheTaskAndOfTheServiceWithoutOne) {
  // No sub-command is given: the flag alone is taken as status --json.
  ASSERT_FALSE(Run({"--json"}));
  base::Json doc = base::ParseJson(out.str()).value();
  EXPECT_EQ(doc["state"], "not_installed");
  EXPECT_EQ(doc["running"], false);
  EXPECT_EQ(doc["label"], "Vantrel Agent");
  // With neither task nor service found, the report keeps the mechanism it started with.
  EXPECT_EQ(doc["mechanism"], "scheduled_task");
  EXPECT_EQ(doc["identity_mismatch"], base::Json::array());
  EXPECT_FALSE(doc.contains("detail") || doc.contains("program"));

  tasks.answers["/Query /FO"] = {{}, "\r\n"};  // a tool that ends well and says nothing shows no task
  facts = {true, true};
  Report r = ProbeWindows(env);
  EXPECT_EQ(r.mechanism, "windows_service");
  EXPECT_EQ(r.label, "MarrowBayAgent");
  EXPECT_EQ(r.state, "running");
  EXPECT_TRUE(r.serving.empty());
  EXPECT_TRUE(r.identity_mismatch.empty());
  // An installed service whose running state is unknown must be printed as "cannot tell", not as
  // stopped.
  facts = {true, std::nullopt};
  std::ostringstream text;
  PrintStatusHumanWindows(ProbeWindows(env), "vtrl", text);
  EXPECT_EQ(text.str().rfind("✓ 常驻已装（Windows 服务：MarrowBayAgent）\n  运行状态  查不到（连得上 SCM，但问不出这个服务在不在跑）\n", 0),
            0u)
      << text.str();

  // The task runs in another case and with a trailing separator: the same
  // folder; it serves nothing.
  facts = {};
  // Turns ".../proj" into ".../proJ". After the rename the task still names the old spelling,
  // which is gone on a case-sensitive disk.
  std::string upper = proj();
  upper.back() = 'J';
  fs::rename(proj(), upper);
  std::ofstream(env.config_path) << base::Json{{"workspace", "ws-1"}, {"path", upper}}.dump();
  TaskExists(proj() + "/", "Running");
  r = ProbeWindows(env);
  EXPECT_EQ(r.state, "running");
  EXPECT_EQ(r.program, env.program);
  EXPECT_EQ(r.detail, (std::vector<std::string>{"TaskName: \\Vantrel Agent", "Status:   Running"}));
  // The old spelling gives unit_workdir_missing, but unit_workdir_ne_config_dir is absent because
  // Windows paths are compared without case. The serving word comes last, as it is added after the
  // definition's words.
  EXPECT_EQ(r.identity_mismatch, (std::vector<std::string>{"unit_workdir_missing", "daemon_serving_nothing"}));

  // "Prêt" is not a status word the program recognises, so the state becomes unknown instead of a
  // guess. The task now names the renamed folder, which clears the folder mismatch.
  TaskExists(upper, "Prêt");
  front::LocalAgentInfo live;
  live.workspace = "ws-1";
  scan.live.push_back(live);
  r = ProbeWindows(env);
  EXPECT_EQ(r.state, "installed_state_unknown");
  EXPECT_TRUE(r.identity_mismatch.empty());
  text.str("");
  PrintStatusHumanWindows(r, "vtrl", text);
  // The raw status line is printed above the "cannot tell" message, which refers the reader back
  // to it.
  EXPECT_NE(text.str().find("  Status:   Prêt\n  运行状态  查不到 —— 上面 schtasks 的状态取值我们认不出来"), std::string::npos)
      << text.str();
}

}  // namespace
}  // namespace resident
