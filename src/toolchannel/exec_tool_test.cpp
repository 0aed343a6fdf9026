/*
 * Runs shell commands through a tool server's DoExec and checks three things about each call: the
 * text handed back, the error flag and the entries left in the journal. The fixture's Granted
 * builds a server that already holds the listed tiers, while Server with a gate file lets a call
 * ask for approval. In the gate tests a broker thread tails the requests file and writes verdict
 * files, so an ask can be answered while DoExec blocks the test's own thread. The last tests call
 * the helpers for service names, child environments and shell command lines directly, with no
 * server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/atomic_file.h"
#include "enforce/asks.h"
#include "platform/liveness.h"
#include "toolchannel/ondemand.h"
#include "toolchannel/toolchannel_test_util.h"
#include "platform/recorded_tree.h"

namespace toolchannel {
namespace {

using namespace std::chrono_literals;

// Answers the asks of the gate's requests file: a receipt, then the
// verdict `decide` gives for the ask.
class ScriptedBroker {
 public:
  ScriptedBroker(std::string req, std::string out, std::function<enforce::GateVerdict(const enforce::GateAsk&)> decide)
      : req_(std::move(req)), out_(std::move(out)), decide_(std::move(decide)) {
    // Started in the body, once the members that Loop reads have been initialised.
    thread_ = std::thread([this] { Loop(); });
  }
  // Sets the flag, then joins, because destroying a std::thread that is still joinable terminates
  // the process. Loop looks at the flag only between passes, so lines it has already read are
  // still answered first.
  ~ScriptedBroker() {
    stop_ = true;
    thread_.join();
  }
  // Returns a copy taken under the lock, since Loop may append while a test walks the list.
  std::vector<enforce::GateAsk> asks() {
    std::lock_guard lock(mu_);
    return asks_;
  }

 private:
  // The file is named after the ask's id, so the final verdict replaces the pending receipt in the
  // same place. The atomic write keeps a reader from seeing half a JSON document.
  void Publish(const enforce::GateVerdict& v) {
    (void)platform::WriteFileAtomic(out_ + "/" + v.id + ".json", base::WriteJson(enforce::ToJson(v)));
  }
  void Loop() {
    enforce::LineTail tail;
    while (!stop_) {
      for (const auto& line : tail.Next(req_)) {
        auto ask = enforce::DecodeGateAsk(line);
        if (!ask) continue;
        {
          // The ask is recorded before any answer goes out, so a test that has seen the answer
          // also finds the ask in asks(). The lock ends here and is not held while decide_ runs.
          std::lock_guard lock(mu_);
          asks_.push_back(*ask);
        }
        Publish({ask->id, "pending", "执行体已受理，正在挂卡", true, std::nullopt, ""});
        // decide_ runs on the broker's thread. It may leave the id empty, as the next line fills
        // in the id of the ask being answered.
        enforce::GateVerdict v = decide_(*ask);
        v.id = ask->id;
        Publish(v);
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  std::string req_, out_;
  std::function<enforce::GateVerdict(const enforce::GateAsk&)> decide_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<enforce::GateAsk> asks_;
  std::thread thread_;
};

class ExecToolTest : public testing::ToolServerTest {
 protected:
  void SetUp() override {
    ToolServerTest::SetUp();
    // The timing is set through a free function and not on a server object, so TearDown has to
    // clear it again with nullopt.
    enforce::SetAskTimingForTest(enforce::AskTiming{5ms, 5000ms});
  }
  void TearDown() override {
    enforce::SetAskTimingForTest(std::nullopt);
    ToolServerTest::TearDown();
  }
};

TEST_F(ExecToolTest, ForegroundRunsInTheWorkspaceAndJournals) {
  auto s = Granted("read,exec");
  ToolResult r = s->DoExec("  pwd; echo out; echo err >&2  ", false, 0, "");
  EXPECT_FALSE(r.is_error) << r.text;
  // Both streams come back in one text, in the order they were written.
  EXPECT_EQ(r.text, ws_ + "\nout\nerr\n");
  ToolResult fail = s->DoExec("echo partial; exit 3", false, 0, "");
  EXPECT_TRUE(fail.is_error);
  // The text is the raw output, a newline and then the notice; the journal keeps just the raw
  // "partial\n".
  EXPECT_EQ(fail.text, "partial\n\n（退出码非零）");
  EXPECT_EQ(s->DoExec("true", false, 0, "").text, "");
  EXPECT_EQ(s->DoExec("   ", false, 0, "").text, "缺少 command");
  auto j = Journal();
  // Four calls leave three entries: the blank command is turned down before anything runs and is
  // not journaled.
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].tool, "exec");
  EXPECT_EQ(j[0].exit_code, 0);
  EXPECT_TRUE(j[0].ok);
  EXPECT_EQ(j[1].exit_code, 3);
  EXPECT_FALSE(j[1].ok);
  EXPECT_EQ(j[1].err, "exit status 3");
  EXPECT_EQ(j[1].output, "partial\n");
}

TEST_F(ExecToolTest, TimeLimitKillsTheWholeTree) {
  auto s = Granted("read,write,exec");
  const auto t0 = std::chrono::steady_clock::now();
  // The first sleep goes to the background and its pid to bg.pid, while the second holds the shell
  // past the 1 second limit. Killing the shell alone would leave the first one running.
  ToolResult r = s->DoExec("sleep 100 & echo $! > bg.pid; sleep 100", false, 1, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_TRUE(r.is_error);
  EXPECT_NE(r.text.find("（命令超时（1s），整个进程组已被杀。要起服务请用 background=true）"), std::string::npos) << r.text;
  pid_t bg = std::stoi(testing::ReadText(ws_ + "/bg.pid"));
  // A killed process can stay visible for a moment, so this polls for up to 1500 × 20 ms, which is
  // 30 seconds.
  for (int i = 0; i < 1500 && platform::ProcessAlive(bg); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(platform::ProcessAlive(bg));
  auto last = Journal().back();
  EXPECT_EQ(last.kind, "timeout");
  EXPECT_EQ(last.err, "命令超时（1s），整个进程组已被杀");
}

TEST_F(ExecToolTest, OutputIsKeptAsABoundedTail) {
  ServerLimits limits;
  limits.output_keep = 1000;
  auto s = Granted("exec", limits);
  ToolResult r = s->DoExec("yes | head -c 200000; echo END", false, 0, "");
  EXPECT_FALSE(r.is_error);
  EXPECT_LT(r.text.size(), 1200u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The total is
  // 200000 bytes from head plus 4 for "END\n".
  EXPECT_EQ(r.text.rfind("…（输出共 200004 字节，只留了最后 1000 字节）\n", 0), 0u) << r.text.substr(0, 80);
  EXPECT_EQ(r.text.substr(r.text.size() - 4), "END\n");
  EXPECT_LE(Journal().back().output.size(), 2048u + 3);
  // A command that never stops printing ends at its limit with a bounded tail.
  ToolResult y = s->DoExec("yes", false, 1, "");
  EXPECT_TRUE(y.is_error);
  EXPECT_LT(y.text.size(), 1400u);
}

TEST_F(ExecToolTest, BackgroundServiceKeepsRunningWithItsLog) {
  auto s = Granted("read,write,exec");
  // exec replaces the shell with sleep, so the pid in the journal is that of the lasting process.
  // The name "web api" becomes web_api in the journal, the log path and the log header.
  ToolResult r = s->DoExec("echo started; exec sleep 30", true, 0, "web api");
  ASSERT_FALSE(r.is_error) << r.text;
  auto e = Journal().back();
  EXPECT_EQ(e.kind, "service_start");
  EXPECT_EQ(e.name, "web_api");
  ASSERT_GT(e.pid, 0);
  EXPECT_EQ(e.log, ws_ + "/.marrowbay/services/task-1/web_api.log");
  // Process id and group id are the same number, which is why the kill hint with a negative pid
  // reaches the whole group.
  EXPECT_EQ(r.text, "已在后台运行：web_api（pid " + std::to_string(e.pid) + "，进程组 " + std::to_string(e.pid) +
                        "）\n日志：" + e.log + "\n任务结束后这个服务会保留；要停它：kill -- -" + std::to_string(e.pid));
  std::string log;
  // The service writes its output on its own time after DoExec has returned, so the log is polled
  // for up to 30 seconds.
  for (int i = 0; i < 3000 && log.find("started") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    log = testing::ReadText(e.log);
  }
  EXPECT_EQ(log.rfind("# marrowbay service \"web_api\" · task task-1 · ", 0), 0u) << log;
  EXPECT_NE(log.find("\n# echo started; exec sleep 30\nstarted\n"), std::string::npos);
  EXPECT_TRUE(platform::ProcessAlive(e.pid));
  // The service is meant to outlive the call, so the test has to stop it itself.
  platform::SignalRecordedTree(e.pid, platform::ProcessStartIdentity(e.pid), platform::TreeSignal::kForce);
}

// Without a channel the tool server opens the service log itself; the
// Runtime may have planted a link at the log or at any folder above it.
TEST_F(ExecToolTest, BackgroundServiceLogIsNeverReachedThroughALink) {
  namespace fs = std::filesystem;
  auto s = Granted("read,write,exec");
  const std::string outside = home_ + "/outside";
  const std::string logs = ws_ + "/.marrowbay/services/task-1";
  struct Case {
    const char* what;
    // Runs inside the loop after the cleanup, so each link is planted in a fresh tree.
    std::function<void()> plant;
    const char* said;
  } cases[] = {
      {"the workspace's .marrowbay", [&] { fs::create_directory_symlink(outside, ws_ + "/.marrowbay"); },
       "不跟着它走"},
      {"services", [&] {
         fs::create_directories(ws_ + "/.marrowbay");
         fs::create_directory_symlink(outside, ws_ + "/.marrowbay/services");
       }, "不跟着它走"},
      {"the task's folder", [&] {
         fs::create_directories(ws_ + "/.marrowbay/services");
         fs::create_directory_symlink(outside, logs);
       }, "不跟着它走"},
      {"the log", [&] {
         fs::create_directories(logs);
         fs::create_symlink(outside + "/svc.log", logs + "/svc.log");
       }, "服务日志不是工作区里一个普通的文件"},
      {"a second name of the log", [&] {
         // A hard link is no symlink and looks like a regular file, yet writing to it would change
         // outside/svc.log all the same.
         fs::create_directories(logs);
         fs::create_hard_link(outside + "/svc.log", logs + "/svc.log");
       }, "服务日志不是工作区里一个普通的文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all deletes a symlink itself and not its target. Both trees are rebuilt for each
    // case, because creating a link fails where the name already exists.
    fs::remove_all(ws_ + "/.marrowbay");
    fs::remove_all(outside);
    fs::create_directories(outside);
    testing::WriteText(outside + "/svc.log", "mine\n");
    c.plant();
    ToolResult r = s->DoExec("echo planted; exec sleep 30", true, 0, "svc");
    EXPECT_TRUE(r.is_error) << r.text;
    EXPECT_NE(r.text.find(c.said), std::string::npos) << r.text;
    EXPECT_EQ(testing::ReadText(outside + "/svc.log"), "mine\n");
    // Following the first link would create outside/services, and following the second would
    // create outside/task-1, so a refusal that comes after making folders is caught too.
    EXPECT_FALSE(fs::exists(outside + "/services")) << "a folder was made through the link";
    EXPECT_FALSE(fs::exists(outside + "/task-1"));
  }
}

TEST_F(ExecToolTest, RefusalsWithoutAChannel) {
  // Has to exist beforehand, because the check after the rm is that it is still there.
  std::filesystem::create_directories(home_ + "/proj/sibling");
  auto noexec = Granted("read");
  ToolResult r = noexec->DoExec("ls", false, 0, "");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "命令没有跑：缺「执行脚本 / 命令」这一档 —— marrowbay_exec 要「执行脚本 / 命令」，而这一趟没有批到"
                    "（这一趟没有判决通道，问不了用户）");
  // A refused command is journaled as well, with exit code 77 and the tier it lacked.
  auto j = Journal().back();
  EXPECT_EQ(j.kind, "approval_deny");
  EXPECT_EQ(j.exit_code, 77);
  EXPECT_EQ(j.verdict, "need_grant");
  EXPECT_EQ(j.tier, "exec");

  auto s = Granted("read,write,exec");
  ToolResult out = s->DoExec("rm -rf ../sibling", false, 0, "");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text.rfind("命令被拒绝：", 0), 0u) << out.text;
  // The exec tier is held here, so the refusal rests on the target lying outside the workspace.
  EXPECT_TRUE(Journal().back().scope_violation);
  EXPECT_TRUE(std::filesystem::exists(home_ + "/proj/sibling"));

  ToolResult sudo = s->DoExec("sudo -n make install", false, 0, "");
  EXPECT_TRUE(sudo.is_error);
  EXPECT_NE(sudo.text.find("「管理本机服务与部署」"), std::string::npos) << sudo.text;
  // The explicit length of 8 keeps the NUL byte; built from the literal alone, the string would
  // end at "echo a" and run normally.
  EXPECT_TRUE(s->DoExec(std::string("echo a\0b", 8), false, 0, "").is_error);
}

// Every way of writing sudo but the plain one skips the one-by-one
// confirmation: they are refused, and nothing is asked or run.
TEST_F(ExecToolTest, EveryOtherFormOfElevationIsRefused) {
  // sysops is already granted, so a refusal below cannot be put down to a missing tier.
  std::string gate = WriteGate({{"read", true}, {"exec", true}, {"sysops", true}}, 30);
  ScriptedBroker broker(gate_dir_ + "/requests.jsonl", gate_dir_ + "/verdict", [](const enforce::GateAsk& a) {
    // Grants whatever is asked and returns telltale output, so a command that slipped through
    // would show up in the result text.
    return enforce::GateVerdict{"", "granted", "", true, 0, "ran as root: " + a.command};
  });
  auto s = Server("read,exec,sysops", gate);
  for (const char* cmd : {"sudo -u root id", "sudo -E id", "cd . && sudo id", "env sudo id", "command sudo id",
                          "/usr/bin/sudo id", "doas id", "pkexec id", "su -c id", "bash -c 'sudo id'",
                          "sudo id; id", "sudo id && rm -rf src", "sudo $(echo id)", "sudo sudo id", "sudo su"}) {
    ToolResult r = s->DoExec(cmd, false, 0, "");
    EXPECT_TRUE(r.is_error) << cmd << ": " << r.text;
    EXPECT_EQ(r.text.find("ran as root"), std::string::npos) << cmd;
    EXPECT_EQ(Journal().back().exit_code, 77) << cmd;
  }
  for (const auto& a : broker.asks()) {
    EXPECT_NE(a.kind, "sudo_exec") << a.command;
    EXPECT_NE(a.kind, "sudo_confirm") << a.command;
  }
}

TEST_F(ExecToolTest, AsksTheUserForAMissingTier) {
  std::string gate = WriteGate({{"read", true}}, 30);
  ScriptedBroker broker(gate_dir_ + "/requests.jsonl", gate_dir_ + "/verdict", [](const enforce::GateAsk& a) {
    // Grants exec and denies the rest, so one broker serves both the echo and the sudo call
    // further down.
    return enforce::GateVerdict{"", a.tier == "exec" ? "granted" : "denied", "用户拒绝了", true, std::nullopt, ""};
  });
  auto s = Server("read,exec", gate);
  EXPECT_FALSE(s->Granted("exec"));
  ToolResult r = s->DoExec("echo ran", false, 0, "");
  EXPECT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, "ran\n");
  // The approval stays with the server after the call that asked for it.
  EXPECT_TRUE(s->Granted("exec"));
  auto j = Journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].kind, "approval_ask");
  EXPECT_EQ(j[1].kind, "approval_grant");
  EXPECT_EQ(j[1].tier, "exec");
  EXPECT_EQ(j[2].exit_code, 0);
  ASSERT_EQ(broker.asks().size(), 1u);
  EXPECT_EQ(broker.asks()[0].command, "echo ran");

  // A denied sudo confirmation.
  ToolResult sudo = s->DoExec("sudo true", false, 0, "");
  EXPECT_TRUE(sudo.is_error);
  EXPECT_EQ(Journal().back().kind, "approval_deny");
}

TEST_F(ExecToolTest, InstallsAMissingToolOnDemand) {
  // bootstrap keeps a reference to this vector, so it is declared ahead of the server and outlives
  // it.
  std::vector<std::string> installed;
  OnDemandInstaller inst;
  inst.tool_for_program = [](std::string_view p) { return p == "mytool" || p == "systool" ? std::string(p) : ""; };
  inst.probe_binaries = [](std::string_view t) { return std::vector<std::string>{std::string(t)}; };
  inst.plan = [](std::string_view t) -> base::Result<std::vector<InstallStep>> {
    // The last field is true just for systool, the tool whose install is later refused for lack of
    // sysops.
    return std::vector<InstallStep>{{"npm install -g " + std::string(t), true, t == "systool"}};
  };
  // Records the name and reports success without installing anything, so the checks rely on this
  // list and the journal.
  inst.bootstrap = [&](std::string_view t, const TierSet&, std::ostream&) {
    installed.emplace_back(t);
    return InstallOutcome{true, "", ""};
  };
  installer_ = inst;
  auto s = Granted("exec,web");
  // The lookup matches only the bare "mytool", so the folder and the .exe ending must be stripped
  // before it is asked.
  ToolResult r = s->DoExec("/opt/bin/mytool.exe --version", false, 0, "");
  EXPECT_EQ(installed, std::vector<std::string>{"mytool"});
  auto j = Journal();
  ASSERT_GE(j.size(), 2u);
  EXPECT_EQ(j[0].command, "（按需安装）npm install -g mytool");
  EXPECT_EQ(j[0].kind, "approval_grant");
  EXPECT_EQ(s->DoExec("Mytool x", false, 0, "").text.find("按需安装"), std::string::npos);
  EXPECT_EQ(installed.size(), 1u);  // letter case counts
  ToolResult sys = s->DoExec("systool run", false, 0, "");
  EXPECT_TRUE(sys.is_error);
  EXPECT_EQ(sys.text.rfind("命令没有跑：它要用 systool，而这台机器上没装。自动装它要 sysops（管理本机服务与部署），", 0), 0u)
      << sys.text;
  EXPECT_EQ(Journal().back().kind, "approval_deny");
  // Still 1, since the refusal for systool comes before bootstrap is called.
  EXPECT_EQ(installed.size(), 1u);
}

TEST(ExecHelpers, ServiceNames) {
  EXPECT_EQ(ServiceNameFor("", "npm run dev"), "npm");
  EXPECT_EQ(ServiceNameFor("my web/api", ""), "my_web_api");
  EXPECT_EQ(ServiceNameFor("...", ""), "service");
  // A blank name counts as none, so the command supplies it: the assignment and nohup are skipped,
  // and ./server.py loses its folder.
  EXPECT_EQ(ServiceNameFor(" ", "FOO=1 nohup ./server.py --x"), "server.py");
  EXPECT_EQ(ServiceNameFor(std::string(100, 'a'), "").size(), 64u);
}

TEST(ExecHelpers, ChildEnvironment) {
  enforce::GateContext ctx;
  ctx.shim_dir = "/g/bin";
  auto env = ToolServerChildEnv({"Path=/usr/bin", "MARROWBAY_EXEC_GATE=/old", "A=1", "marrowbay_exec_gate=/x"},
                                "/g/gate.json", &ctx, platform::Os::kLinux, "/own");
  // PATH is matched in any letter case and keeps its spelling, with the shim folder put in front.
  // Both old gate variables are dropped, whatever their case, and the new one goes at the end.
  EXPECT_EQ(env, (std::vector<std::string>{"Path=/g/bin:/usr/bin", "A=1", "MARROWBAY_EXEC_GATE=/g/gate.json"}));
  auto again = ToolServerChildEnv({"PATH=/g/bin/:/usr/bin"}, "/g/gate.json", &ctx, platform::Os::kLinux, "/own");
  // The shim folder is already listed, and its trailing slash does not make it count as a
  // different one, so nothing is added.
  EXPECT_EQ(again[0], "PATH=/g/bin/:/usr/bin");
  auto nopath = ToolServerChildEnv({"A=1"}, "/g/gate.json", &ctx, platform::Os::kLinux, "/own");
  // With no PATH to extend, one is built from the shim folder and the last argument.
  EXPECT_EQ(nopath, (std::vector<std::string>{"A=1", "PATH=/g/bin:/own", "MARROWBAY_EXEC_GATE=/g/gate.json"}));
  // A blank gate path leaves the environment untouched, even though a shim folder is given.
  EXPECT_EQ(ToolServerChildEnv({"A=1"}, " ", &ctx, platform::Os::kLinux, "/own"), std::vector<std::string>{"A=1"});
  auto win = ToolServerChildEnv({"Path=C:\\x"}, "g", &ctx, platform::Os::kWindows, "");
  EXPECT_EQ(win[0], "Path=/g/bin;C:\\x");
}

TEST(ExecHelpers, ShellsAndWindowsCommandLine) {
  EXPECT_EQ(ToolServerShell(platform::Os::kLinux, "x"), (std::vector<std::string>{"sh", "-c"}));
  EXPECT_EQ(ToolServerShell(platform::Os::kWindows, " "), (std::vector<std::string>{"cmd.exe", "/d", "/s", "/c"}));
  EXPECT_EQ(ToolServerShell(platform::Os::kWindows, "C:\\Windows\\cmd.exe")[0], "C:\\Windows\\cmd.exe");
  // The whole command gets one outer pair of quotes and the inner ones stay unescaped, because cmd
  // with /s strips just the first and last quote.
  EXPECT_EQ(*WindowsShellCmdLine("C:\\Program Files\\cmd.exe", "echo \"a\" & dir"),
            "\"C:\\Program Files\\cmd.exe\" /d /s /c \"echo \"a\" & dir\"");
  // A command with a line break yields an error instead of a command line.
  EXPECT_FALSE(WindowsShellCmdLine("cmd.exe", "echo a\necho b").ok());
}

}  // namespace
}  // namespace toolchannel
