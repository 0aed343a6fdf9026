/*
 * Drives RunDaemon, Probe and PrintStatusHuman against a service manager held in memory, with real
 * files in a temporary folder for the configuration and the log's folder. The fixture wires a
 * FakeManager and a lock scan into a DaemonEnv; a test sets their fields, runs words through Run,
 * then looks at the returned error, the printed text and what the fake recorded. Error objects
 * convert to true when they hold an error, so ASSERT_FALSE(Run(...)) means success.
 */
#include "resident/daemon.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/os_helpers.h"

namespace resident {
namespace {

namespace fs = std::filesystem;

// A service manager that keeps its one definition in memory.
class FakeManager : public platform::UserServiceManager {
 public:
  std::string Mechanism() const override { return "systemd_user"; }
  std::string DefinitionPath(const std::string& name) const override { return "/units/" + name + ".service"; }
  base::Error Available() override { return available; }
  // Ignores the name and returns whatever the test last put in `state`, so a test can change the
  // answer between two calls.
  platform::UserServiceState Query(const std::string&) override { return state; }
  // Records the spec and then behaves as defined, which lets a second install meet the first one's
  // target. `loaded` and `running` are left as they were.
  base::Error Install(const platform::UserServiceSpec& spec) override {
    installed.push_back(spec);
    state.defined = true;
    state.program = spec.program;
    state.working_dir = spec.working_dir;
    return {};
  }
  base::Error Remove(const std::string&) override {
    ++removed;
    // Back to the default state, so a Query after Remove finds no definition.
    state = {};
    return {};
  }
  base::Error Start(const std::string& name) override {
    calls.push_back("start " + name);
    return {};
  }
  base::Error Stop(const std::string& name) override {
    calls.push_back("stop " + name);
    return {};
  }

  // Holds no error by default, which means the manager can be used; a test assigns an error to
  // simulate a missing one.
  base::Error available;
  platform::UserServiceState state;
  std::vector<platform::UserServiceSpec> installed;
  std::vector<std::string> calls;
  int removed = 0;
};

class Daemon : public ::testing::Test {
 protected:
  Daemon() {
    dir_ = vt_test::MakeTempFolder("vt-daemon-");
    fs::create_directories(dir_ + "/proj");
    fs::create_directories(dir_ + "/bin");
    std::ofstream(dir_ + "/bin/vantrel") << "";
    env.manager = &fake;
    env.platform = "linux";
    env.config_path = dir_ + "/config.json";
    // The "state" folder is deliberately not created here: its existence later shows whether
    // install got as far as making it.
    env.log_path = dir_ + "/state/daemon.log";
    env.program = dir_ + "/bin/vantrel";
    env.prog = "vtrl";
    // Returns a copy of `scan` at each call, so changes a test makes to it are seen by the next
    // Probe.
    env.scan_locks = [this]() -> base::Result<front::RunLockScan> { return scan; };
    env.unit_environment = {{"MARROWBAY_CONFIG_DIR", dir_ + "/state"}, {"PATH", "/opt/rt/bin:/usr/bin"}};
  }
  ~Daemon() override {
    // The error_code overload reports a failed removal through `ec` instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Replaces the whole configuration file. The values go into the JSON unescaped, so they must not
  // hold quotes or backslashes.
  void Bind(const std::string& ws, const std::string& path) {
    std::ofstream(env.config_path) << R"({"workspace":")" << ws << R"(","path":")" << path << R"("})";
  }
  base::Error Run(const front::Words& w) {
    // Clears both streams first, so that the text checked afterwards comes from this run alone.
    out.str("");
    err.str("");
    return RunDaemon(w, env, io);
  }
  std::string proj() const { return dir_ + "/proj"; }

  std::string dir_;
  FakeManager fake;
  front::RunLockScan scan;
  DaemonEnv env;
  // Declared before `io`, which is built from them; members are initialised in declaration order.
  std::ostringstream out, err;
  front::Io io{out, err};
};

// No row gets as far as the manager's changing calls: the accepted ones all end as "status", with
// extra words ignored, and the others fail while the words are parsed.
TEST_F(Daemon, WordsAndFlags) {
  struct Case {
    front::Words words;
    std::string error;  // empty: succeeds
  } cases[] = {
      {{}, ""},
      {{"--json"}, ""},
      {{"status", "extra", "words"}, ""},
      {{"install", "--json"}, "daemon --json 只支持 status（\"install\" 没有机器可读输出）"},
      {{"--force", "uninstall", "--json"}, "daemon --json 只支持 status（\"uninstall\" 没有机器可读输出）"},
      {{"status", "--force"}, "daemon --force 只对 install 有意义（\"status\" 不接受它）"},
      {{"uninstall", "--force"}, "daemon --force 只对 install 有意义（\"uninstall\" 不接受它）"},
      {{"restart"}, "daemon 只有 install / uninstall / start / stop / status，不认识 \"restart\""},
  };
  for (const auto& c : cases) {
    base::Error e = Run(c.words);
    EXPECT_EQ(e ? e.message() : "", c.error) << ::testing::PrintToString(c.words);
  }
  ASSERT_FALSE(Run({"--json"}));
  EXPECT_NE(out.str().find("\"state\": \"not_installed\""), std::string::npos) << out.str();
  ASSERT_FALSE(Run({}));
  EXPECT_EQ(out.str(), "✗ 没装常驻\n  现在手机上说的话，只有你自己开着 vtrl run 时才有人接。\n  装上：vtrl daemon install\n");
}

TEST_F(Daemon, InstallWritesTheUnitForTheBoundProjectAndReinstallsOntoItWithoutForce) {
  Bind("ws-1", proj());
  ASSERT_FALSE(Run({"install"}));
  ASSERT_EQ(fake.installed.size(), 1u);
  const auto& spec = fake.installed[0];
  EXPECT_EQ(spec.name, "vantrel-agent");
  EXPECT_EQ(spec.program, env.program);
  EXPECT_EQ(spec.args, std::vector<std::string>{"run"});
  EXPECT_EQ(spec.working_dir, proj());
  EXPECT_EQ(spec.log_path, env.log_path);
  // The executor the manager starts serves this configuration root and
  // finds the Runtimes this command found.
  EXPECT_EQ(spec.environment, env.unit_environment);
  EXPECT_TRUE(fs::is_directory(dir_ + "/state"));
  EXPECT_NE(out.str().find("✓ 常驻已装好"), std::string::npos);
  // The fake now reports the program and folder of the first install, the same target as wanted,
  // so the guard lets it pass without --force.
  ASSERT_FALSE(Run({"install"}));
  EXPECT_EQ(fake.installed.size(), 2u);
}

TEST_F(Daemon, InstallRefusesBeforeChangingAnything) {
  // No configuration file exists yet at this point, hence the hint to pair first.
  base::Error e = Run({"install"});
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("先跑一次 vtrl pair（或 init）"), std::string::npos) << e.message();

  // An array, a path of the wrong type and a cut-off object must all end in the same message,
  // although the first two are well-formed JSON.
  for (const char* bad : {"[1]", R"({"path": 7})", "{"}) {
    std::ofstream(env.config_path) << bad;
    e = Run({"install"});
    ASSERT_TRUE(e) << bad;
    EXPECT_NE(e.message().find("不是合法 JSON"), std::string::npos) << e.message();
  }

  Bind("ws", "");
  EXPECT_EQ(Run({"install"}).message(), "配置里没有 path（项目目录）。在项目根目录下重跑一次 pair");
  Bind("ws", dir_ + "/gone");
  EXPECT_EQ(Run({"install"}).message(), "配置里的项目目录不存在：" + dir_ + "/gone");

  // Another project already resident: refused without --force.
  Bind("ws", proj());
  fake.state.defined = true;
  fake.state.program = env.program;
  // The program matches and only the folder differs from the bound project, which is enough for a
  // refusal.
  fake.state.working_dir = dir_;
  e = Run({"install"});
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("拒绝覆盖"), std::string::npos);

  // No user manager: says so and writes nothing.
  fake.state = {};
  fake.available = base::Error::New("Failed to connect to bus: No medium found");
  e = Run({"install"});
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("没有能用的 systemd 用户实例"), std::string::npos);
  EXPECT_NE(e.message().find("No medium found"), std::string::npos);
  // Covers every refusal so far: none of them reached Install or created the log's folder.
  EXPECT_TRUE(fake.installed.empty());
  EXPECT_FALSE(fs::exists(dir_ + "/state"));

  fake.available = {};
  fake.state.defined = true;
  // Again a unit with a foreign folder, this time replaced because of --force, with a warning in
  // the output.
  fake.state.working_dir = dir_;
  ASSERT_FALSE(Run({"install", "--force"}));
  EXPECT_NE(out.str().find("⚠️ --force"), std::string::npos);
  EXPECT_EQ(fake.installed.size(), 1u);
}

// config.json as init and run write it holds numbers too; install reads
// the keys it needs and leaves the rest.
TEST_F(Daemon, InstallTakesAConfigurationWithNumbers) {
  // 3000000000 does not fit a signed 32-bit integer (at most 2147483647), so the reader has to
  // cope with it even in a key install does not use.
  std::ofstream(env.config_path) << R"({"workspace":"ws-1","path":")" << proj()
                                 << R"(","max_parallel":2,"watch_every":3000000000})";
  ASSERT_FALSE(Run({"install"})) << err.str();
  ASSERT_EQ(fake.installed.size(), 1u);
  EXPECT_EQ(fake.installed[0].working_dir, proj());
  // The same file is read again on the status path, through CurrentBinding.
  Report r = Probe(env);
  EXPECT_EQ(r.config_workspace, "ws-1");
  EXPECT_EQ(r.config_project_dir, proj());
}

TEST_F(Daemon, UninstallStartAndStop) {
  // The fake starts with nothing defined, so uninstall succeeds without calling Remove, while
  // start is an error.
  ASSERT_FALSE(Run({"uninstall"}));
  EXPECT_EQ(out.str(), "✓ 本来就没装\n");
  EXPECT_EQ(fake.removed, 0);
  EXPECT_EQ(Run({"start"}).message(), "还没装常驻。先跑 vtrl daemon install");

  // Setting `defined` alone is enough for start, stop and uninstall; `loaded` stays unset.
  fake.state.defined = true;
  ASSERT_FALSE(Run({"start"}));
  ASSERT_FALSE(Run({"stop"}));
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"start vantrel-agent", "stop vantrel-agent"}));
  ASSERT_FALSE(Run({"uninstall"}));
  EXPECT_EQ(fake.removed, 1);
  EXPECT_NE(out.str().find("✓ 常驻已卸掉"), std::string::npos);
}

// Runs each combination of loaded and running through Probe, then checks the identity warnings and
// the text made from them.
TEST_F(Daemon, ProbeMapsTheManagersAnswer) {
  Bind("ws-1", proj());
  front::LocalAgentInfo live;
  live.workspace = "ws-1";
  // Makes ws-1 count as served, so that no row of the table gets a "serving nothing" mismatch.
  scan.live.push_back(live);
  fake.state.defined = true;
  fake.state.program = env.program;
  fake.state.working_dir = proj();

  struct Case {
    std::optional<bool> loaded, running;
    std::string state, pid, exit_code;
    std::optional<bool> want_running;
  } cases[] = {
      {true, true, "running", "321", "", true},
      {true, false, "installed_not_running", "", "3", false},
      {false, false, "installed_not_loaded", "", "3", false},
      {std::nullopt, std::nullopt, "installed_state_unknown", "", "", std::nullopt},
      {true, std::nullopt, "installed_state_unknown", "", "3", std::nullopt},
  };
  for (const auto& c : cases) {
    fake.state.loaded = c.loaded;
    fake.state.running = c.running;
    fake.state.pid = c.running == true ? 321 : 0;
    // The code is 3 in every row where `loaded` is known, the running row included. That row
    // expects an empty exit code, which proves that Probe drops it for a running unit.
    fake.state.last_exit_code = c.loaded ? std::optional<int>(3) : std::nullopt;
    Report r = Probe(env);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.running, c.want_running) << c.state;
    EXPECT_EQ(r.pid, c.pid) << c.state;
    EXPECT_EQ(r.last_exit_code, c.exit_code) << c.state;
    EXPECT_EQ(r.program, env.program);
    EXPECT_EQ(r.config_workspace, "ws-1");
    EXPECT_EQ(r.serving, std::vector<std::string>{"ws-1"});
    EXPECT_TRUE(r.identity_mismatch.empty()) << c.state;
  }

  // Running from a folder that is no longer the bound one, serving nothing.
  scan.live.clear();
  // Running, but from dir_ instead of the bound proj() and with no live lock, so both mismatches
  // are due, in this order.
  fake.state.loaded = true;
  fake.state.running = true;
  fake.state.pid = 321;
  fake.state.working_dir = dir_;
  Report r = Probe(env);
  EXPECT_EQ(r.identity_mismatch, (std::vector<std::string>{"unit_workdir_ne_config_dir", "daemon_serving_nothing"}));
  std::ostringstream text;
  PrintStatusHuman(r, "vtrl", text);
  EXPECT_NE(text.str().find("  运行状态  正在运行（pid 321）\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("常驻还在旧目录里干活"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("tail -n 40 " + env.log_path), std::string::npos) << text.str();

  // A unit whose target cannot be read: said of a unit file, and nothing of
  // another system's privacy settings or definition files.
  fake.state.program.clear();
  // With program and folder both empty, the unreadable target replaces the folder mismatch rather
  // than adding to it.
  fake.state.working_dir.clear();
  r = Probe(env);
  EXPECT_EQ(r.identity_mismatch, (std::vector<std::string>{"unit_target_unreadable", "daemon_serving_nothing"}));
  text.str("");
  PrintStatusHuman(r, "vtrl", text);
  EXPECT_NE(text.str().find("这份 单元文件 读不出它要跑什么"), std::string::npos) << text.str();
  for (const char* other : {"macOS", "plist", "系统设置"}) {
    EXPECT_EQ(text.str().find(other), std::string::npos) << other << "\n" << text.str();
  }
}

}  // namespace
}  // namespace resident
