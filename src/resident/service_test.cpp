/*
 * Exercises the service commands, the status facts and the service body against in-memory fakes,
 * so no test needs a real service manager or a password prompt. A command connects through
 * FakeScm, which yields a FakeConnection and then a FakeService; all three work on one
 * FakeMachine, whose fields a test sets beforehand and checks afterwards. The Service fixture
 * drives the commands this way with a hand-moved clock. The Body fixture runs ExecuteAgentService
 * with a FakeChannel, into which the polling loop itself puts the control requests. Queries use up
 * the machine's listed states, so the list has to be set again before each new scenario.
 */
#include "resident/service.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "tests/support/os_helpers.h"

namespace resident {
namespace {

namespace fs = std::filesystem;
using platform::ServiceChannel;

// One machine's service manager: at most one service, administrators and
// ordinary users told apart as the real manager does.
struct FakeMachine {
  // Decides whether full rights are granted, both when connecting and when opening the service.
  bool admin = true;
  bool reachable = true;
  bool query_denied = false;  // even status queries are refused to this user
  bool exists = false;
  std::vector<int> states{platform::kServiceStopped};  // each query takes the next, the last stays
  // While set, SendStop fails with the code "refused" and takes no state from the list, as for a
  // service that is not active.
  bool stop_refused = true;
  platform::ServiceConfigInfo config{platform::kServiceAutoStart, ".\\u"};
  std::optional<platform::NewService> created;
  std::optional<platform::RestartActions> restart;
  // Counts failed attempts too, so zero proves that a command was refused before it reached the
  // manager.
  int connects = 0;
  bool deleted = false;

  // Returns the front state and drops it unless it is the last one. With {pending, pending,
  // stopped} the calls give pending, pending, stopped, stopped and so on. The list must not be
  // empty, because front() has no valid result then.
  int TakeState() {
    int s = states.front();
    if (states.size() > 1) states.erase(states.begin());
    return s;
  }
};

// The code "denied" is what sets this apart from the "not_found" of a missing service; the texts
// alone are meant for people.
base::Error Denied() { return base::Error::New("Access is denied", "denied"); }

// An opened service whose answers come straight from the shared machine, so two handles opened one
// after the other see the same progress.
class FakeService : public platform::ServiceHandle {
 public:
  explicit FakeService(FakeMachine& m) : m_(m) {}
  base::Result<int> QueryState() override { return m_.TakeState(); }
  base::Result<platform::ServiceConfigInfo> QueryConfig() override { return m_.config; }
  base::Error Start() override { return {}; }
  // A stop that is accepted takes a state from the same list as QueryState, so a scenario's list
  // has to count the send as well as the queries after it.
  base::Result<int> SendStop() override {
    if (m_.stop_refused) return base::Error::New("not active", "refused");
    return m_.TakeState();
  }
  base::Error SetRestartActions(const platform::RestartActions& a) override {
    m_.restart = a;
    return {};
  }
  base::Error Delete() override {
    m_.deleted = true;
    m_.exists = false;
    return {};
  }

 private:
  FakeMachine& m_;
};

// Keeps the rights it was opened with, because Create is judged by those, while Open is judged by
// the rights asked for in the call.
class FakeConnection : public platform::ServiceManagerConnection {
 public:
  FakeConnection(FakeMachine& m, bool full) : m_(m), full_(full) {}
  base::Result<std::unique_ptr<platform::ServiceHandle>> Open(const std::string& name,
                                                              platform::ServiceRights rights) override {
    // Existence is checked before rights: an ordinary user gets "not_found" for a missing service
    // and "denied" for a present one, and the status tests rely on that difference.
    if (!m_.exists || name != "MarrowBayAgent") return base::Error::New("does not exist", "not_found");
    if ((rights == platform::ServiceRights::kFull && !m_.admin) || m_.query_denied) return Denied();
    return std::unique_ptr<platform::ServiceHandle>(std::make_unique<FakeService>(m_));
  }
  // Does not look at `exists`, so a second creation would go through here; the command has to
  // notice an installed service before it gets this far.
  base::Result<std::unique_ptr<platform::ServiceHandle>> Create(const platform::NewService& s) override {
    if (!full_) return Denied();
    m_.created = s;
    m_.exists = true;
    return std::unique_ptr<platform::ServiceHandle>(std::make_unique<FakeService>(m_));
  }

 private:
  FakeMachine& m_;
  bool full_;
};

class FakeScm : public platform::ServiceManager {
 public:
  explicit FakeScm(FakeMachine& m) : m_(m) {}
  // Counts the attempt first, then fails for an unreachable manager, then for missing rights. The
  // unreachable error carries no code, unlike the denied one.
  base::Result<std::unique_ptr<platform::ServiceManagerConnection>> Connect(platform::ManagerRights rights) override {
    ++m_.connects;
    if (!m_.reachable) return base::Error::New("RPC server unavailable");
    bool full = rights == platform::ManagerRights::kFull;
    if (full && !m_.admin) return Denied();
    return std::unique_ptr<platform::ServiceManagerConnection>(std::make_unique<FakeConnection>(m_, full));
  }

 private:
  FakeMachine& m_;
};

// Gives each test a fresh folder, machine and clock, with an environment that installs
// successfully unless the test changes something.
class Service : public ::testing::Test {
 protected:
  Service() {
    dir_ = vt_test::MakeTempFolder("vt-service-");
    env.manager = &manager;
    env.program = R"(C:\Tools\vantrel.exe)";
    env.config_path = dir_ + "/config.json";
    env.log_path = dir_ + "/daemon.log";
    env.prog = "vtrl";
    env.user_name = CurrentUserName("CORP", "alice");
    // Counts each prompt, so a test can show that a refusal came before the user was asked for the
    // secret.
    env.read_password = [this](front::Io&) -> base::Result<std::string> {
      ++password_asks;
      return std::string("s3cret");
    };
    env.now = [this] { return clock; };
    // Sleeping just moves the fake clock forward, so the 40-second stop timeout passes without
    // real waiting.
    env.sleep = [this](std::chrono::milliseconds d) { clock += d; };
    // Install refuses to go on without a configuration file, so an empty object is put there for
    // the other cases to get past that check.
    std::ofstream(env.config_path) << "{}";
  }
  ~Service() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  base::Error Install(const front::Words& w) {
    // Drops the output of earlier calls, so what a test reads afterwards belongs to this install.
    out.str("");
    return ServiceInstall(w, env, io);
  }

  std::string dir_;
  // Must stay above `manager`, which holds a reference to it: members are built in this order and
  // destroyed in reverse.
  FakeMachine m;
  FakeScm manager{m};
  ServiceEnv env;
  int password_asks = 0;
  std::chrono::steady_clock::time_point clock{};
  std::ostringstream out, err;
  // Built from the two streams above, so it has to be declared after them.
  front::Io io{out, err};
};

// Each refusal must come before any costlier step: arguments first, then the configuration file,
// then the manager's rights, and the password last.
TEST_F(Service, InstallRefusesInOrderBeforeTouchingTheManager) {
  struct Case {
    front::Words words;
    std::string starts;
  } cases[] = {
      {{}, "必须指定以哪个账户运行：\n\n  vtrl service install --account \"CORP\\alice\"\n"},
      {{"--account"}, "必须指定以哪个账户运行："},
      {{"--account", "localsystem"}, "不支持 LocalSystem"},
      {{"--account", "nt authority\\system", "--password", "x"}, "不支持 LocalSystem"},
      // A password on the command line stays in the history: refused.
      {{"--account", "CORP\\alice", "--password", "s3cret"}, "不收命令行上的 --password"},
  };
  for (const auto& c : cases) {
    base::Error e = Install(c.words);
    ASSERT_TRUE(e) << ::testing::PrintToString(c.words);
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(e.message().rfind(c.starts, 0), 0u) << e.message();
    EXPECT_EQ(e.message().find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(m.connects, 0);
  EXPECT_EQ(password_asks, 0);

  fs::remove(env.config_path);
  EXPECT_EQ(Install({"--account", "CORP\\alice"}).message(),
            "还没有配置（" + env.config_path + "）。先在项目目录里跑一次 vtrl pair");
  std::ofstream(env.config_path) << "{}";
  // With the file back in place the next obstacle is the connection, which is denied before the
  // prompt; nobody types a password for an install that cannot succeed.
  m.admin = false;
  EXPECT_EQ(Install({"--account", "CORP\\alice"}).message(), "连不上服务管理器（需要管理员权限）: Access is denied");
  EXPECT_EQ(password_asks, 0);
  EXPECT_FALSE(m.created);
}

// The password may appear in the creation request and nowhere else: neither in the printed output
// nor in the configuration file, which must stay "{}".
TEST_F(Service, InstallHandsThePasswordOnlyToTheManagerAndOnlyOnce) {
  ASSERT_FALSE(Install({"--account", "CORP\\alice"}));
  ASSERT_TRUE(m.created);
  EXPECT_EQ(m.created->name, "MarrowBayAgent");
  EXPECT_EQ(m.created->display_name, "MarrowBay Agent Service");
  EXPECT_EQ(m.created->program, env.program);
  EXPECT_EQ(m.created->args, std::vector<std::string>{"run"});
  EXPECT_EQ(m.created->account, "CORP\\alice");
  EXPECT_EQ(m.created->password, "s3cret");
  ASSERT_TRUE(m.restart);
  EXPECT_EQ(m.restart->delays,
            (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(30)}));
  // 86400 seconds is one day.
  EXPECT_EQ(m.restart->reset, std::chrono::seconds(86400));
  EXPECT_NE(out.str().find("✓ 已安装 MarrowBayAgent（MarrowBay Agent Service）\n  账户    CORP\\alice\n"), std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find("s3cret"), std::string::npos);
  EXPECT_EQ(platform::ReadFile(env.config_path).value(), "{}");

  // Emptied so that a creation by the second install would show up; the machine still has `exists`
  // set from the first.
  m.created.reset();
  EXPECT_EQ(Install({"--account", "CORP\\alice"}).message(), "MarrowBayAgent 已经装过了。要重装先跑 vtrl service uninstall");
  EXPECT_FALSE(m.created);
  // Still one after two installs: the existing service was found before the prompt.
  EXPECT_EQ(password_asks, 1);
}

// Covers a missing service, a refused stop, a stop that takes time and one that does not finish.
TEST_F(Service, StopWaitsForTheStopAndUninstallDeletesAnyway) {
  EXPECT_EQ(ServiceStop(env, io).message(), "MarrowBayAgent 没有装过");
  EXPECT_EQ(ServiceStart(env, io).message(), "MarrowBayAgent 没有装过。先跑 vtrl service install");
  m.exists = true;
  ASSERT_FALSE(ServiceStop(env, io));  // not running: stopped at once
  EXPECT_EQ(out.str(), "✓ 已停止\n");

  m.stop_refused = false;
  // The accepted stop and the queries after it share these three states.
  m.states = {platform::kServiceStopPending, platform::kServiceStopPending, platform::kServiceStopped};
  ASSERT_FALSE(ServiceStop(env, io));
  // The clock began at zero, so this is the sum of the pauses in both stops; the refused one added
  // nothing.
  EXPECT_EQ(clock.time_since_epoch(), std::chrono::milliseconds(1000));

  // A single entry is repeated for each query, so the service stays pending until the wait gives
  // up.
  m.states = {platform::kServiceStopPending};
  EXPECT_EQ(ServiceStop(env, io).message(), "等了 40 秒还没停下来（当前状态 3）");
  out.str("");
  // The service is still stuck in the pending state here, yet uninstalling must succeed and delete
  // it.
  ASSERT_FALSE(ServiceUninstall(env, io));
  EXPECT_TRUE(m.deleted);
  EXPECT_EQ(out.str().rfind("✓ 已卸载 MarrowBayAgent\n", 0), 0u);
}

// An ordinary user asks with the least rights: a service that is there is
// never reported as missing.
TEST_F(Service, StatusAndFactsForAnOrdinaryUser) {
  m.admin = false;
  ASSERT_FALSE(ServiceStatus(env, io));
  EXPECT_EQ(out.str().rfind("服务    未安装（MarrowBayAgent）\n", 0), 0u) << out.str();
  EXPECT_EQ((ScmInstalledAndRunning(manager).installed), false);

  m.exists = true;
  m.states = {platform::kServiceRunning};
  out.str("");
  ASSERT_FALSE(ServiceStatus(env, io));
  EXPECT_EQ(out.str(), "服务    MarrowBayAgent（MarrowBay Agent Service）\n状态    正在运行\n账户    .\\u\n启动    自动\n日志    " +
                           env.log_path + "\n");
  ServiceFacts f = ScmInstalledAndRunning(manager);
  EXPECT_EQ(f.installed, true);
  EXPECT_EQ(f.running, true);

  // Opening now fails with "denied" instead of "not_found", which proves the service exists while
  // its state stays unknown.
  m.query_denied = true;
  out.str("");
  ASSERT_FALSE(ServiceStatus(env, io));
  EXPECT_NE(out.str().find("状态    Unknown（已安装，但你的账户无权查询它"), std::string::npos) << out.str();
  f = ScmInstalledAndRunning(manager);
  EXPECT_EQ(f.installed, true);
  EXPECT_EQ(f.running, std::nullopt);

  // Without a connection even the existence is unknown, so `installed` has to be unset rather than
  // false.
  m.reachable = false;
  f = ScmInstalledAndRunning(manager);
  EXPECT_EQ(f.installed, std::nullopt);
  out.str("");
  ASSERT_FALSE(ServiceStatus(env, io));
  EXPECT_EQ(out.str(), "服务    连不上服务管理器：RPC server unavailable\n");
}

TEST_F(Service, NamesAndTheDoctorsAnswer) {
  EXPECT_EQ(CurrentUserName("", "bob"), ".\\bob");
  // Without a user name the domain is dropped too, and a hint to fill in takes its place.
  EXPECT_EQ(CurrentUserName("D", ""), ".\\<你的用户名>");
  EXPECT_EQ(WinStateName(4), "正在运行");
  EXPECT_EQ(WinStateName(5), "Unknown(5)");
  EXPECT_EQ(WinStartName(3), "手动");
  EXPECT_EQ(WinStartName(1), "Unknown(1)");

  Report task;
  task.state = kRunning;
  task.mechanism = "scheduled_task";
  // Captures the report by reference, so each state the loop below sets is what the next probe
  // returns.
  auto probe = [&] { return task; };
  struct Case {
    ServiceFacts service;
    std::string task_state;
    std::optional<bool> installed, running;
    std::string mechanism;
  } cases[] = {
      {{true, false}, "running", true, false, "windows_service"},
      {{false, false}, "running", true, true, "scheduled_task"},
      {{false, false}, "installed_state_unknown", true, std::nullopt, "scheduled_task"},
      {{false, false}, "not_installed", false, false, ""},
      {{}, "not_installed", std::nullopt, std::nullopt, ""},
  };
  // An installed service wins even when the task runs, as in the first row. With no service the
  // task's state decides. In the last row the service facts are unknown and the task is absent, so
  // the answer stays unknown instead of becoming "not installed".
  for (const auto& c : cases) {
    task.state = c.task_state;
    ResidentAnswer a = ServiceInstalledAndRunning(c.service, probe);
    EXPECT_EQ(a.installed, c.installed) << c.task_state;
    EXPECT_EQ(a.running, c.running) << c.task_state;
    EXPECT_EQ(a.mechanism, c.mechanism) << c.task_state;
  }
}

// The control requests of a test, handed out as the body asks.
class FakeChannel : public ServiceChannel {
 public:
  void ReportStartPending() override { reports.push_back("start_pending"); }
  void ReportRunning() override { reports.push_back("running"); }
  void ReportStopPending() override { reports.push_back("stop_pending"); }
  void ReportAgain() override { reports.push_back("again"); }
  // Waits up to `limit` for a request and hands them out oldest first; an empty result means the
  // time ran out. The predicate also catches a request sent before the wait began.
  std::optional<Request> NextRequest(std::chrono::milliseconds limit) override {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return !requests.empty(); })) return std::nullopt;
    Request r = requests.front();
    requests.erase(requests.begin());
    return r;
  }
  // Runs on the loop's thread while the body may be waiting in NextRequest, hence the lock and the
  // wake-up.
  void Send(Request r) {
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(r);
    cv.notify_one();
  }
  // Not covered by `mu`, which guards `requests`; the tests read it after ExecuteAgentService has
  // returned.
  std::vector<std::string> reports;
  std::vector<Request> requests;
  std::mutex mu;
  std::condition_variable cv;
};

// Supplies a configuration that loads, leaving each test to choose the polling loop.
class Body : public ::testing::Test {
 protected:
  Body() {
    dir_ = vt_test::MakeTempFolder("vt-service-body-");
    // The "logs" folder does not exist yet, so the log lines expected below also show that it gets
    // created.
    env.log_path = dir_ + "/logs/daemon.log";
    env.run.load_config = [](front::Io&) -> base::Result<front::Config> { return front::Config{}; };
  }
  ~Body() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The messages of the log's lines, each checked for its time and tag.
  std::vector<std::string> LogMessages() {
    std::vector<std::string> messages;
    std::istringstream in(platform::ReadFile(env.log_path).value_or(""));
    for (std::string line; std::getline(in, line);) {
      std::size_t tag = line.find(" [service] ");
      if (tag == std::string::npos) {
        // Lines without the tag come from the loop's own output and are marked, so tests can tell
        // the two sources apart.
        messages.push_back("loop: " + line);
        continue;
      }
      EXPECT_TRUE(base::ParseRFC3339(line.substr(0, tag)).ok()) << line;
      // 11 is the length of " [service] " with both spaces.
      messages.push_back(line.substr(tag + 11));
    }
    return messages;
  }

  std::string dir_;
  ServiceBodyEnv env;
  FakeChannel channel;
};

TEST_F(Body, AStopCancelsTheLoopAndWaitsForIt) {
  env.run.run_loop = [this](const front::Context& ctx, front::Config&, front::Io& io) {
    io.out << "▶ polling\n";
    // The three requests are answered in this order: the interrogation causes "again", the second
    // leaves no report, and the stop causes "stop_pending" and cancels the context.
    channel.Send(ServiceChannel::Request::kInterrogate);
    channel.Send(ServiceChannel::Request::kOther);
    channel.Send(ServiceChannel::Request::kStop);
    while (!ctx.Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return base::Error();
  };
  EXPECT_EQ(ExecuteAgentService(env, channel), 0);
  EXPECT_EQ(channel.reports, (std::vector<std::string>{"start_pending", "running", "again", "stop_pending"}));
  // The loop's own output goes to the log too, beside the service's lines.
  std::vector<std::string> lines = LogMessages();
  // The loop writes from another thread, so its line has no fixed place among the service's lines;
  // it is taken out before the order is compared.
  auto loop_line = std::find(lines.begin(), lines.end(), "loop: ▶ polling");
  ASSERT_NE(loop_line, lines.end());
  lines.erase(loop_line);
  EXPECT_EQ(lines, (std::vector<std::string>{"已启动", "收到停止请求，等当前任务收尾…"}));
}

// The loop ignores cancellation until released, so the body has to return while the loop's thread
// is still running.
TEST_F(Body, ALoopThatDoesNotEndInTimeIsLeftBehind) {
  env.stop_grace = std::chrono::milliseconds(50);
  std::promise<void> release;
  // A shared future can be copied, which a lambda stored in a std::function needs; the promise
  // below sits in a shared_ptr for the same reason.
  std::shared_future<void> released = release.get_future().share();
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> loop_ended = ended->get_future();
  env.run.run_loop = [this, released, ended](const front::Context&, front::Config&, front::Io&) {
    channel.Send(ServiceChannel::Request::kShutdown);
    released.wait();
    ended->set_value();
    return base::Error();
  };
  EXPECT_EQ(ExecuteAgentService(env, channel), 0);
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"已启动", "收到停止请求，等当前任务收尾…", "等了 30 秒还没收尾，强制退出"}));
  release.set_value();
  // Waits for the abandoned loop to get past its last step before the fixture it captured is
  // destroyed.
  loop_ended.wait();
}

// The exit code is 1 when the loop returns an error or the configuration cannot be loaded, and 0
// when the loop ends by itself without one.
TEST_F(Body, TheLoopsOwnEndAndAFailedStart) {
  env.run.run_loop = [](const front::Context&, front::Config&, front::Io&) { return base::Error::New("网关拒绝了令牌"); };
  EXPECT_EQ(ExecuteAgentService(env, channel), 1);
  env.run.run_loop = [](const front::Context&, front::Config&, front::Io&) { return base::Error(); };
  EXPECT_EQ(ExecuteAgentService(env, channel), 0);
  env.run.load_config = [](front::Io&) -> base::Result<front::Config> { return base::Error::New("缺少工作区"); };
  channel.reports.clear();
  EXPECT_EQ(ExecuteAgentService(env, channel), 1);
  // A failed load must not report "running"; the list was cleared above, so this shows the last
  // run alone.
  EXPECT_EQ(channel.reports, std::vector<std::string>{"start_pending"});
  // The log is appended to, so it holds the messages of all three runs in order.
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"已启动", "执行循环异常退出：网关拒绝了令牌", "已启动", "执行循环自行结束",
                                                     "启动失败：缺少工作区"}));
}

}  // namespace
}  // namespace resident
