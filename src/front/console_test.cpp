/*
 * Checks how the front finds the Local Console, describes its state and opens it, without a real
 * desktop program or browser. SummaryStub answers the probe over HTTP on a free loopback port, and
 * the command tests steer the front there through MARROWBAY_MANAGEMENT_PORT. The
 * ConsoleCommandTest fixture supplies a temporary root for lock and config files, string streams
 * for the output and a launcher that only records its command. Expected texts are spelled out
 * here, so a change of wording in the front has to be made in these tests too.
 */
#include "front/console.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sstream>
#include <thread>

#include "front/console_address.h"
#include "front/front_test_util.h"
#include "front/runlock.h"
#include "platform/paths.h"

namespace front {
namespace {

using testing_util::TempRoot;

// A stand-in for the desktop program's summary endpoint on a free loopback
// port; with a `cookie`, it answers 403 to a request without that cookie,
// as the console does without its key.
class SummaryStub {
 public:
  // Binding happens here and not in the thread, so port() is already valid when the constructor
  // returns. The wait at the end holds the test back until the server is running, so that the
  // first probe does not race its start.
  SummaryStub(int status, std::string body) {
    // `status` and `body` are copied into the handler, while cookie_ is read through `this` at
    // each request; that is why RequireCookie still works after the handler is registered.
    server_.Get("/api/summary", [this, status, body](const httplib::Request& req, httplib::Response& res) {
      if (!cookie_.empty() && req.get_header_value("Cookie") != cookie_) {
        res.status = 403;
        return;
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SummaryStub() {
    // listen_after_bind returns only once the server is stopped, so joining first would wait
    // forever.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Set before the first request.
  void RequireCookie(std::string cookie) { cookie_ = std::move(cookie); }

 private:
  std::string cookie_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A port with no listener: one the system gave a socket that is closed again.
int ClosedPort() {
  httplib::Server once;
  const int port = once.bind_to_any_port("127.0.0.1");
  // A failed bind gives a number that is not positive; port 1 is used then, so that callers still
  // get a valid port number.
  return port > 0 ? port : 1;
}

using vt_test::ScopedEnv;

// Blanks around the number are dropped (" 18100 " gives 18100), and both ends of the range, 1 and
// 65535, are accepted. Everything else falls back to 18092, including a number with a tail such as
// "12x", which must not be read as 12.
TEST(ManagementPort, AcceptsOnlyValidPorts) {
  struct Case {
    const char* value;
    int port;
  } cases[] = {{"0", 18092}, {"65536", 18092}, {"abc", 18092}, {"   ", 18092}, {" 18100 ", 18100},
               {"65535", 65535}, {"1", 1}, {"12x", 18092}, {"-5", 18092}};
  for (const auto& c : cases) {
    ScopedEnv env("MARROWBAY_MANAGEMENT_PORT", std::string(c.value));
    EXPECT_EQ(ManagementPort(), c.port) << c.value;
  }
  // An unset variable is a case of its own, apart from the blank value in the table.
  vt_test::UnsetEnv("MARROWBAY_MANAGEMENT_PORT");
  EXPECT_EQ(ManagementPort(), 18092);
}

// Running needs status 200 and a JSON object whose "current" is absent, null or an object. A
// "current" of another type, or a workspace in it that is not a string, rejects the whole answer.
// The 404 row has a well-formed body, which shows that the status alone is enough to refuse.
TEST(ProbeManagement, OnlyASummaryObjectCountsAsRunning) {
  struct Case {
    int status;
    std::string body;
    bool running;
    std::string workspace;
  } cases[] = {
      {200, R"({"current": {"workspace": "ws-console-1"}, "other": 1})", true, "ws-console-1"},
      {200, R"({"current": null})", true, ""},
      {200, R"({})", true, ""},
      {404, R"({"current": {"workspace": "w"}})", false, ""},
      {200, "<html>not json</html>", false, ""},
      {200, R"([1,2])", false, ""},
      {200, R"({"current": "w"})", false, ""},
      {200, R"({"current": {"workspace": 5}})", false, ""},
  };
  for (const auto& c : cases) {
    SummaryStub stub(c.status, c.body);
    // Each row gets its own stub and port. The url is expected in the refused rows too, since the
    // probe fills it in whatever the answer was.
    ConsoleProbe p = ProbeManagement(stub.port());
    EXPECT_EQ(p.running, c.running) << c.body;
    EXPECT_EQ(p.workspace, c.workspace) << c.body;
    EXPECT_EQ(p.url, "http://127.0.0.1:" + std::to_string(stub.port()) + "/");
  }
  int closed = ClosedPort();
  ConsoleProbe none = ProbeManagement(closed);
  EXPECT_FALSE(none.running);
  EXPECT_EQ(none.port, closed);
}

class ConsoleCommandTest : public ::testing::Test {
 protected:
  // The file name is fixed, so a second call in the same test replaces the owner instead of adding
  // another lock.
  void Lock(int64_t pid, const std::string& ws) {
    runlock::Owner o;
    o.pid = pid;
    o.started_at = base::Time::FromUnix(1797235503, 0, 0);
    o.workspace = ws;
    o.binary = "/usr/bin/vantrel";
    tmp_.Write("locks/run-a.lock", runlock::Serialize(o));
  }
  // The launcher records argv before it returns `launch_result`, so a launch that is made to fail
  // is still counted in launched_. The default result is an empty error, which means success.
  OpenDeps Deps(bool tty, base::Error launch_result = {}) {
    return {[tty] { return tty; },
            [this, launch_result](const std::vector<std::string>& argv) {
              launched_.push_back(argv);
              return launch_result;
            }};
  }

  TempRoot tmp_;
  std::ostringstream out_, err_;
  // io_ writes into out_ and err_ and so is declared after them: members are built in order of
  // declaration and destroyed in reverse.
  Io io_{out_, err_};
  std::vector<std::vector<std::string>> launched_;
};

// No lock file is written, so the agent fields stay empty or 0. The console serves ws-console-9
// and the config names ws-local-1, yet agent_ws_mismatch is false: that field speaks of the
// executor only.
TEST_F(ConsoleCommandTest, JsonAgainstAStubbedConsole) {
  SummaryStub stub(200, R"({"current": {"workspace": "ws-console-9"}})");
  ScopedEnv port("MARROWBAY_MANAGEMENT_PORT", std::to_string(stub.port()));
  tmp_.Write("config.json", R"({"workspace": "ws-local-1", "path": "/home/ana/proj", "device": "cli-box"})");
  ASSERT_TRUE(RunConsoleWith({"--json", "--open"}, io_, Deps(true)).ok());
  std::string p = std::to_string(stub.port());
  EXPECT_EQ(out_.str(), "{\"agent_binary\":\"\",\"agent_pid\":0,\"agent_running\":false,\"agent_ws\":\"\","
                        "\"agent_ws_mismatch\":false,\"config\":\"" + (tmp_ / "config.json") +
                        "\",\"console_port\":" + p + ",\"console_running\":true,\"console_url\":\"http://127.0.0.1:" +
                        p + "/\",\"console_ws\":\"ws-console-9\",\"device\":\"cli-box\",\"paired\":true,"
                        "\"workspace\":\"ws-local-1\"}\n");
  EXPECT_TRUE(launched_.empty());  // --json wins over --open
}

TEST_F(ConsoleCommandTest, StateFromLocksAndConfig) {
  ScopedEnv port("MARROWBAY_MANAGEMENT_PORT", std::to_string(ClosedPort()));
  // A workspace of blanks is kept as it was read but does not count as paired, and a device that
  // is not a string is passed over for a name made from the host's.
  tmp_.Write("config.json", R"({"workspace": "   ", "device": 3})");
  // The test's own pid stands for a live executor. With no workspace in its lock there is nothing
  // to compare, so this is no mismatch.
  Lock(platform::CurrentPid(), "");
  ConsoleState s = ReadConsoleState();
  EXPECT_FALSE(s.console_running);
  EXPECT_EQ(s.console_url, "http://127.0.0.1:" + std::to_string(s.console_port) + "/");
  EXPECT_FALSE(s.paired);
  EXPECT_EQ(s.workspace, "   ");
  // rfind with position 0 matches at the start only, which makes it a prefix test.
  EXPECT_EQ(s.device.rfind("cli-", 0), 0u);  // from the host name
  EXPECT_EQ(s.agent_pid, platform::CurrentPid());
  EXPECT_FALSE(ExecutorMismatch(s));
  EXPECT_NE(ConsoleBlock(s, "vantrel").find("serving workspace unknown (the run lock did not record one)\n"),
            std::string::npos);

  tmp_.Write("config.json", R"({"workspace": "ws-local-1"})");
  Lock(platform::CurrentPid(), "ws-other-2");
  s = ReadConsoleState();
  EXPECT_TRUE(ExecutorMismatch(s));
  // A lock whose process is gone counts as no executor: the same workspace as before, but
  // agent_pid comes back as 0.
  Lock(testing_util::DeadPid(), "ws-other-2");
  s = ReadConsoleState();
  EXPECT_EQ(s.agent_pid, 0);
}

// The program name is passed as "vtrl" and has to turn up in each suggested command, so a fixed
// "vantrel" in the text would fail here.
TEST(ConsoleBlock, GoldenNothingRunningNotPaired) {
  ConsoleState s;
  s.console_port = 18092;
  s.console_url = "http://127.0.0.1:18092/";
  s.device = "cli-box";
  EXPECT_EQ(ConsoleBlock(s, "vtrl"),
            "MarrowBay is installed. Nothing is running yet.\n"
            "\n"
            "  Local Console:  not running  (it is a separate program; `vtrl run` does not start it)\n"
            "                  start it:    marrowbay-desktop   (it is on your PATH after install; the installer/MSI "
            "also adds a \"MarrowBay Desktop\" Start-menu entry)\n"
            "  Executor:       not running\n"
            "  Device:         cli-box\n"
            "  Workspace:      none yet\n"
            "  Status:         Not paired\n"
            "\n"
            "Next: create a workspace in the directory you want MarrowBay to work in.\n"
            "\n"
            "    cd /path/to/your/project\n"
            "    vtrl pair\n");
}

// Workspace ids are cut to eight characters: ws-console-1234 is shown as ws-conso and
// ws-local-5678 as ws-local. Both warnings appear together, the console's before the executor's.
TEST(ConsoleBlock, GoldenBothRunningWithMismatches) {
  ConsoleState s;
  s.console_running = true;
  s.console_url = "http://127.0.0.1:18092/";
  s.console_workspace = "ws-console-1234";
  s.device = "cli-box";
  s.workspace = "ws-local-5678";
  s.path = "/home/ana/proj";
  s.paired = true;
  s.agent_pid = 4242;
  s.agent_binary = "/usr/bin/vantrel";
  // The cut is made on the raw text and the escaping comes after it: w, s, ESC, [, 0, m, - and a
  // are the eight characters kept, and ESC is then printed as \x1b. Escaping first would leave
  // fewer of them.
  s.agent_workspace = "ws\x1b[0m-agent-9";
  EXPECT_EQ(ConsoleBlock(s, "vantrel"),
            "MarrowBay is running.\n"
            "\n"
            "  Local Console:  http://127.0.0.1:18092/\n"
            "  Executor:       running  (pid 4242)\n"
            "                  binary /usr/bin/vantrel\n"
            "                  serving workspace ws\\x1b[0m-a\n"
            "  Device:         cli-box\n"
            "  Workspace:      ws-local\n"
            "  Directory:      /home/ana/proj\n"
            "  Status:         Paired\n"
            "\n"
            "  ⚠️  The console is serving workspace ws-conso, this directory is ws-local.\n"
            "      Tasks you send here will not show up on that page.\n"
            "\n"
            "  ⚠️  The executor (pid 4242) is serving workspace ws\\x1b[0m-a, this directory is ws-local.\n"
            "      Nothing here will pick up your tasks. Start one in this directory:\n"
            "          vantrel run\n"
            "\n"
            "Open the console to manage Runtime, permissions, workspaces and mobile pairing.\n"
            "\n"
            "    vantrel open\n");
}

// One state is changed step by step, so the order of the assignments matters. Paired with nothing
// running asks for the executor first; with the executor up, the console is the next step; with
// only the console up, the headline names what is missing.
TEST(ConsoleBlock, NextStepOrder) {
  ConsoleState s;
  s.paired = true;
  s.workspace = "ws-1";
  EXPECT_NE(ConsoleBlock(s, "v").find("Next: start the executor in your project directory"), std::string::npos);
  s.agent_pid = 9;
  EXPECT_NE(ConsoleBlock(s, "v").find("Next: open the Local Console to manage"), std::string::npos);
  EXPECT_NE(ConsoleBlock(s, "v").find("The executor is running. The Local Console is not.\n"), std::string::npos);
  s.agent_pid = 0;
  s.console_running = true;
  EXPECT_NE(ConsoleBlock(s, "v").find("MarrowBay Local Console is running. The executor is not.\n"), std::string::npos);
}

// The command is a list of words rather than one shell line, and the url has to stay a single
// element of it.
TEST(OpenURLCommand, PerSystem) {
  const std::string url = "http://127.0.0.1:18092/";
  EXPECT_EQ(OpenURLCommand(platform::Os::kLinux, url), (std::vector<std::string>{"xdg-open", url}));
  EXPECT_EQ(OpenURLCommand(platform::Os::kDarwin, url), (std::vector<std::string>{"open", url}));
  EXPECT_EQ(OpenURLCommand(platform::Os::kWindows, url), (std::vector<std::string>{"cmd", "/c", "start", "", url}));
}

// Without a terminal the address is only printed; --force launches anyway and may be repeated. A
// stub with an empty "current" is enough, because a console without a workspace still counts as
// running.
TEST_F(ConsoleCommandTest, OpenDependsOnConsoleTerminalAndForce) {
  SummaryStub stub(200, R"({"current": {}})");
  ScopedEnv port("MARROWBAY_MANAGEMENT_PORT", std::to_string(stub.port()));
  std::string url = "http://127.0.0.1:" + std::to_string(stub.port()) + "/";

  ASSERT_TRUE(RunOpenWith({}, io_, Deps(false)).ok());
  EXPECT_EQ(out_.str(), url + "\n");
  EXPECT_TRUE(launched_.empty());

  // The stream collects output across calls, so it is emptied before each one. launched_ is not,
  // so the size of 1 below also shows that the first call launched nothing.
  out_.str("");
  ASSERT_TRUE(RunOpenWith({"--force", "--force"}, io_, Deps(false)).ok());
  EXPECT_EQ(out_.str(), "Opening " + url + "\n");
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0], OpenURLCommand(platform::HostOs(), url));

  out_.str("");
  // A browser that fails to start is no error of the command: it returns ok and leaves the address
  // for the user to copy.
  ASSERT_TRUE(RunOpenWith({}, io_, Deps(true, base::Error::New("no opener"))).ok());
  EXPECT_EQ(out_.str(), url + "\n  (could not launch a browser: no opener — copy the address above)\n");

  out_.str("");
  ASSERT_TRUE(RunConsoleWith({"--open"}, io_, Deps(false)).ok());
  EXPECT_NE(out_.str().find("Opening " + url + "\n"), std::string::npos);  // --open forces
}

// The console answers only with the key it keeps for this user: the probe
// sends it, and `open` gives the address that carries it.
TEST_F(ConsoleCommandTest, OpenCarriesTheKeyTheConsoleKeeps) {
  SummaryStub stub(200, R"({"current": {"workspace": "ws-k"}})");
  stub.RequireCookie(ConsoleCookieName(stub.port()) + "=k1");
  ScopedEnv port("MARROWBAY_MANAGEMENT_PORT", std::to_string(stub.port()));
  const std::string url = "http://127.0.0.1:" + std::to_string(stub.port()) + "/", keyed = url + "?key=k1";
  EXPECT_FALSE(ProbeManagement(stub.port()).running);  // no key kept: the console refuses
  // A key kept for another port is not sent.
  ASSERT_FALSE(WriteConsoleAddress(ConsoleAddressPath(), {stub.port() == 65535 ? 1 : stub.port() + 1, "k1", 1}));
  // The record names another port, so no cookie goes out and the stub answers 403. At port 65535
  // the record uses 1 instead of 65536, which ReadConsoleAddress would reject for its range, and
  // the port comparison would go untested.
  EXPECT_FALSE(ProbeManagement(stub.port()).running);

  // Writing again replaces the record for the other port. ASSERT_FALSE fits because an Error is
  // true when something went wrong.
  ASSERT_FALSE(WriteConsoleAddress(ConsoleAddressPath(), {stub.port(), "k1", 1}));
  ConsoleProbe p = ProbeManagement(stub.port());
  EXPECT_TRUE(p.running);
  EXPECT_EQ(p.workspace, "ws-k");
  EXPECT_EQ(p.open_url, keyed);
  ASSERT_TRUE(RunOpenWith({}, io_, Deps(false)).ok());
  EXPECT_EQ(out_.str(), keyed + "\n");
  out_.str("");
  // When a browser is launched, the printed line leaves the key out and only the launched command
  // carries it. The keyed address is printed just above, where the user has to open it by hand.
  ASSERT_TRUE(RunOpenWith({"--force"}, io_, Deps(false)).ok());
  EXPECT_EQ(out_.str(), "Opening " + url + "\n");
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0], OpenURLCommand(platform::HostOs(), keyed));
}

// Even --force on a terminal launches nothing when no console answers; the hint is printed and the
// command still succeeds.
TEST_F(ConsoleCommandTest, OpenWithoutConsoleSaysHowToStartIt) {
  ScopedEnv port("MARROWBAY_MANAGEMENT_PORT", std::to_string(ClosedPort()));
  ASSERT_TRUE(RunOpenWith({"--force"}, io_, Deps(true)).ok());
  EXPECT_EQ(out_.str(),
            "Local Console is not running.\n"
            "  start it: marrowbay-desktop   (it is on your PATH after install; the installer/MSI also adds a "
            "\"MarrowBay Desktop\" Start-menu entry)\n"
            "  then:     vantrel open\n");
  EXPECT_TRUE(launched_.empty());
}

// One unknown word is enough to refuse the call, even beside a valid --json. The word is quoted,
// so its newline shows as \n and cannot break the message, and --json is refused by `open`
// although `console` knows it.
TEST_F(ConsoleCommandTest, UnknownArgumentsAreRefused) {
  base::Error e = RunConsoleWith({"--json", "-x\n"}, io_, Deps(false));
  EXPECT_EQ(e.message(), "console: 不认识的参数 \"-x\\n\"（只有 --json / --open）");
  e = RunOpenWith({"--json"}, io_, Deps(false));
  EXPECT_EQ(e.message(), "open: 不认识的参数 \"--json\"（只有 --force）");
  EXPECT_TRUE(launched_.empty());
}

TEST(ManagementStartHint, Forms) {
  vt_test::UnsetEnv("MARROWBAY_INSTALL_URL");
  EXPECT_EQ(ManagementStartHint(true),
            "起它：marrowbay-desktop   （装完就在 PATH 上；用安装包/MSI 装的话，开始菜单里也有一个 \"MarrowBay Desktop\"）");
  const std::string head =
      "这台机器上还没有它（PATH 上找不到 marrowbay-desktop；安装器那一趟多半只装成了 CLI）——\n  重跑一次安装器把它补上：";
  const std::string tail = "\n  （没有它也不耽误干活：run / task / doctor 这些命令都不靠它）";
  // No address is known until the setting names one: a placeholder that a
  // shell refuses before anything runs.
  EXPECT_EQ(ManagementStartHint(false),
            head + "curl -fsSL <安装脚本地址> | sh（地址见产品下载页；设了 MARROWBAY_INSTALL_URL 这里就给出完整命令）" + tail);
  // Blanks around the setting are dropped, and a plain address stays unquoted. Characters with a
  // meaning for the shell put it in single quotes; a quote inside closes them, adds an escaped
  // quote and opens them again, so the final ' of the third address becomes '\'' before the
  // closing quote.
  struct Case {
    const char* setting;
    const char* command;
  } cases[] = {
      {" https://get.example.org/install.sh ", "curl -fsSL https://get.example.org/install.sh | sh"},
      {"https://x.example/i.sh?c=a&b", "curl -fsSL 'https://x.example/i.sh?c=a&b' | sh"},
      {"https://x.example/$(id)'", "curl -fsSL 'https://x.example/$(id)'\\''' | sh"},
  };
  for (const auto& c : cases) {
    vt_test::SetEnv("MARROWBAY_INSTALL_URL", c.setting);
    EXPECT_EQ(ManagementStartHint(false), head + c.command + tail) << c.setting;
  }
  // The environment belongs to the whole process, so the last setting would otherwise reach the
  // tests that run after this one.
  vt_test::UnsetEnv("MARROWBAY_INSTALL_URL");
}

}  // namespace
}  // namespace front
