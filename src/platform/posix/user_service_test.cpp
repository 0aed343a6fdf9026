/*
 * Exercises the systemd user-service manager against a shell script that stands in for systemctl.
 * The fixture makes a temporary folder that holds the script, the log of its calls and the unit
 * folders given to the managers. A test builds a spec, installs, queries or removes through a
 * manager, then compares the unit file on disk and the logged command lines with what it expects.
 * The script appends to one log per folder, so tests delete the log before the step whose calls
 * they check.
 */
#include "platform/user_service.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "platform/process.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class UserServiceTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the X's in place, so the template has to be a writable array. units_ is only
  // a name at this point: a test that writes a unit by hand creates the folder first.
  UserServiceTest() {
    char tmpl[] = "/tmp/vt-usersvc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    units_ = dir_ + "/units";
  }
  ~UserServiceTest() override {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A systemctl stand-in: logs its words, answers `show` with `show`, and
  // fails (exit 1, "said" on stderr) for words matching `fail`.
  std::string FakeSystemctl(const std::string& show, const std::string& fail = "^$") {
    // Every call rewrites this one path, so only the latest `show` and `fail` are in force, also
    // for a manager that was given the path earlier.
    std::string path = dir_ + "/systemctl";
    // The words are logged before the `fail` test, so failed calls show up in Calls() too. `$2` is
    // the word after `--user` and must be exactly `show`, so show-environment prints nothing.
    // `show` and the folder are put inside single quotes and must not hold one; line breaks pass
    // through. The default pattern "^$" matches only an empty line, which a call with words never
    // gives.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "echo \"$*\" >> '" << dir_ << "/calls'\n"
                        << "if echo \"$*\" | grep -qE '" << fail << "'; then echo said >&2; exit 1; fi\n"
                        << "case \"$2\" in show) printf '%s' '" << show << "';; esac\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // One line per call, in call order; without a log file the result is empty.
  std::string Calls() const {
    std::ifstream in(dir_ + "/calls");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The blanks in the paths and the percent sign in the description take the quoting rules through
  // each test that installs this spec.
  UserServiceSpec Spec() const {
    return {"vantrel-agent", "runs 100% of it", "/opt/my tools/vantrel", {"run"}, dir_ + "/my proj", dir_ + "/st/daemon.log",
            {{"MARROWBAY_CONFIG_DIR", dir_ + "/alt root"}, {"PATH", "/opt/node/bin:/usr/bin"}}};
  }

  std::string dir_, units_;
};

// Writes a unit with UnitText and parses it with ReadUnitTarget, so the escapes themselves need no
// spelling out: only the round trip has to give back the same strings.
TEST_F(UserServiceTest, UnitReadsBackWhatItRunsThroughQuotesPercentAndDollar) {
  struct Case {
    std::string program, workdir;
  } cases[] = {
      {"/usr/bin/vantrel", "/home/u/p"},
      {"/opt/my tools/v\"q\\x", "/home/u/100% done"},
      {"/opt/$HOME/vantrel", "/w/$x %h"},
  };
  for (const auto& c : cases) {
    UserServiceSpec spec{"a", "d", c.program, {"run"}, c.workdir, "/l/daemon.log", {}};
    std::string text = systemd::UnitText(spec).value();
    auto t = systemd::ReadUnitTarget(text);
    EXPECT_EQ(t.program, c.program) << text;
    EXPECT_EQ(t.working_dir, c.workdir) << text;
  }
  // The "-" that systemd allows before a command (its failure is ignored) is not part of the
  // program path.
  EXPECT_EQ(systemd::ReadUnitTarget("[Service]\nExecStart=-/bin/x run\nWorkingDirectory=-/w\n").program, "/bin/x");
  // A unit without an ExecStart gives an empty program.
  EXPECT_EQ(systemd::ReadUnitTarget("[Unit]\nDescription=x\n").program, "");
}

// Names that reach the unit's lines. Those the syntax can carry are written
// so that systemd itself accepts the unit and reads back one line each;
// those it cannot (a line break would start a line of its own, such as an
// ExecStartPre= of the attacker's) are refused before anything is written.
TEST_F(UserServiceTest, HostileNamesAddNoLineToTheUnit) {
  // getenv returns null when PATH is unset; the empty list used then makes LookPath try the
  // current folder alone.
  auto analyze = LookPath("systemd-analyze", std::getenv("PATH") ? std::getenv("PATH") : "");
  // The refused cases are line feed, carriage return and tab, a folder ending in a backslash,
  // which systemd reads as a line continuation, and a line break in an environment value.
  struct Case {
    std::string folder;      // the project folder's last element
    std::string env_value;   // a PATH element
    bool refused;
  } cases[] = {
      {"plain", "/usr/bin", false},
      {"sp ace \"q\" $HOME %h 100%", "/a b/\"c\"$X%n", false},
      {"semi;colon #hash", "/x;#y", false},
      {"line\nExecStartPre=/bin/sh -c 'touch /tmp/pwned'", "/usr/bin", true},
      {"cr\rreturn", "/usr/bin", true},
      {"tab\there", "/usr/bin", true},
      {"ends in backslash\\", "/usr/bin", true},
      {"plain", "/usr/bin\nExecStartPre=/bin/false", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " | " + c.env_value);
    // Each case writes the same unit path, so a unit left by an accepted case would make the
    // "nothing was written" check of a refused one fail.
    fs::remove_all(units_);
    const std::string exe = dir_ + "/bin dir/vantrel";
    fs::create_directories(fs::path(exe).parent_path());
    // systemd-analyze checks that the command exists and is executable, so the spec needs a real
    // program; a copy of /bin/true under a folder with a blank tests the quoting too.
    if (!fs::exists(exe)) fs::copy_file("/bin/true", exe);
    UserServiceSpec spec = Spec();
    spec.program = exe;
    spec.working_dir = dir_ + "/" + c.folder;
    spec.environment = {{"PATH", c.env_value}};
    auto text = systemd::UnitText(spec);
    if (c.refused) {
      ASSERT_FALSE(text.ok());
      EXPECT_TRUE(text.error().Is("invalid")) << text.error().message();
      auto m = NewUserServiceManager(units_, FakeSystemctl(""));
      // A base::Error converts to true when it holds an error, so this expects Install to refuse.
      EXPECT_TRUE(m->Install(spec));
      EXPECT_FALSE(fs::exists(m->DefinitionPath("vantrel-agent")));
      continue;
    }
    ASSERT_TRUE(text.ok()) << text.error().message();
    auto t = systemd::ReadUnitTarget(*text);
    EXPECT_EQ(t.working_dir, spec.working_dir);
    EXPECT_EQ(t.program, exe);
    // Each newline adds one. A name that got out onto a line of its own would give 17 instead of
    // 16, even if the two values above still read back correctly.
    int lines = 0;
    for (char ch : *text) lines += ch == '\n';
    EXPECT_EQ(lines, 16) << *text;  // as many as for any plain name
    // Only the rest of the round needs systemd-analyze. The skip is reported after the loop, so
    // the checks above run for every case on any machine.
    if (!analyze.ok()) continue;
    fs::create_directories(spec.working_dir);
    auto m = NewUserServiceManager(units_, FakeSystemctl(""));
    ASSERT_FALSE(m->Install(spec));
    ProcessSpec verify;
    verify.program = *analyze;
    verify.args = {"verify", "--man=no", m->DefinitionPath("vantrel-agent")};
    // A verify that hangs is stopped after 60 seconds and comes back as a "timeout" error, which
    // fails the assertion below.
    auto r = RunAndCapture(verify, std::chrono::seconds(60));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->status.ok()) << r->out << r->err;
    // Complaints about a unit can be printed while the exit status is still 0, so standard error
    // must be empty as well.
    EXPECT_EQ(r->err, "");
  }
  if (!analyze.ok()) GTEST_SKIP() << "systemd-analyze is not installed here: the units were not verified by systemd";
}

TEST_F(UserServiceTest, InstallEnablesAndStartsAndAFailedEnableLeavesNoUnit) {
  auto m = NewUserServiceManager(units_, FakeSystemctl(""));
  ASSERT_FALSE(m->Install(Spec()));
  EXPECT_TRUE(fs::exists(units_ + "/vantrel-agent.service"));
  struct stat st {};
  ASSERT_EQ(::stat((units_ + "/vantrel-agent.service").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string unit = platform::ReadFile(units_ + "/vantrel-agent.service").value();
  // The line breaks at both ends of the searched text make it match a whole line, not a part of a
  // longer one.
  EXPECT_NE(unit.find("\nEnvironment=\"MARROWBAY_CONFIG_DIR=" + dir_ + "/alt root\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nEnvironment=\"PATH=/opt/node/bin:/usr/bin\"\n"), std::string::npos) << unit;
  // Equality fixes the order too: the manager is probed first, and daemon-reload comes before
  // enable so that systemd knows the new file.
  EXPECT_EQ(Calls(), "--user show-environment\n--user daemon-reload\n--user enable --now vantrel-agent.service\n");

  fs::remove(dir_ + "/calls");
  // The anchored pattern fails `enable` alone; the `disable` and `daemon-reload` of the roll-back
  // still succeed. A fresh unit folder makes this a first install.
  auto failing = NewUserServiceManager(dir_ + "/units2", FakeSystemctl("", "^--user enable"));
  base::Error err = failing->Install(Spec());
  ASSERT_TRUE(err);
  // "said" is what the script prints on standard error, so systemctl's own words must reach the
  // caller.
  EXPECT_NE(err.message().find("said"), std::string::npos) << err.message();
  EXPECT_FALSE(fs::exists(dir_ + "/units2/vantrel-agent.service"));
  EXPECT_NE(Calls().find("--user disable --now vantrel-agent.service\n--user daemon-reload\n"), std::string::npos);

  fs::remove(dir_ + "/calls");
  // With the first probe failing, Install has to stop before it creates even the unit folder; the
  // log then holds that one call.
  auto no_manager = NewUserServiceManager(dir_ + "/units3", FakeSystemctl("", "show-environment"));
  ASSERT_TRUE(no_manager->Install(Spec()));
  EXPECT_FALSE(fs::exists(dir_ + "/units3"));
  EXPECT_EQ(Calls(), "--user show-environment\n");
}

// A re-install whose enable fails leaves the working unit as it was, still
// enabled and running; a re-install that succeeds starts the new program.
TEST_F(UserServiceTest, AFailedReinstallKeepsTheWorkingUnit) {
  // The script reports the unit as loaded and active, which is the state a re-install finds.
  auto m = NewUserServiceManager(units_, FakeSystemctl("LoadState=loaded\nActiveState=active\n"));
  ASSERT_FALSE(m->Install(Spec()));
  const std::string path = units_ + "/vantrel-agent.service";
  std::ifstream in(path);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string working((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  UserServiceSpec moved = Spec();
  moved.working_dir = dir_ + "/elsewhere";
  fs::remove(dir_ + "/calls");
  // This replaces the script `m` uses as well, which is why `m` is made anew with a working one
  // further down.
  auto failing = NewUserServiceManager(units_, FakeSystemctl("LoadState=loaded\nActiveState=active\n", "^--user enable"));
  base::Error err = failing->Install(moved);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("said"), std::string::npos) << err.message();
  std::ifstream again(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), working);
  // Rolling back with `disable`, as after a failed first install, would stop the service that was
  // working before.
  EXPECT_EQ(Calls().find("disable"), std::string::npos) << Calls();

  fs::remove(dir_ + "/calls");
  m = NewUserServiceManager(units_, FakeSystemctl("LoadState=loaded\nActiveState=active\n"));
  ASSERT_FALSE(m->Install(moved));
  EXPECT_EQ(systemd::ReadUnitTarget(platform::ReadFile(path).value()).working_dir, moved.working_dir);
  // Starting an active unit does nothing, so `enable --now` would leave the old program running;
  // the restart brings in the new one.
  EXPECT_NE(Calls().find("--user enable vantrel-agent.service\n--user restart vantrel-agent.service\n"),
            std::string::npos)
      << Calls();
}

TEST_F(UserServiceTest, QueryReadsTheManagersState) {
  // An empty optional means unknown, as opposed to false. ExecMainStatus counts as an exit code
  // only with a non-zero ExecMainCode: the first case has status 0 but gives none, the next two
  // give 3 and 9. An ActiveState that is not recognised leaves `running` unknown while `loaded`
  // stays known.
  struct Case {
    std::string show;
    std::optional<bool> loaded, running;
    int64_t pid;
    std::optional<int> exit_code;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\nSubState=running\nMainPID=77\nExecMainCode=0\nExecMainStatus=0\n",
       true, true, 77, std::nullopt},
      {"LoadState=loaded\nActiveState=failed\nSubState=failed\nMainPID=0\nExecMainCode=1\nExecMainStatus=3\n", true,
       false, 0, 3},
      {"LoadState=loaded\nActiveState=activating\nSubState=auto-restart\nMainPID=0\nExecMainCode=2\nExecMainStatus=9\n",
       true, false, 0, 9},
      {"LoadState=not-found\nActiveState=inactive\nSubState=dead\nMainPID=0\n", false, false, 0, std::nullopt},
      {"LoadState=loaded\nActiveState=weird\n", true, std::nullopt, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = NewUserServiceManager(units_, FakeSystemctl(c.show));
    UserServiceState s = m->Query("vantrel-agent");
    // No unit file was written, so `defined` stays false even where the manager says loaded: it
    // follows the file, not the answer.
    EXPECT_FALSE(s.defined);
    EXPECT_EQ(s.loaded, c.loaded) << c.show;
    EXPECT_EQ(s.running, c.running) << c.show;
    EXPECT_EQ(s.pid, c.pid) << c.show;
    EXPECT_EQ(s.last_exit_code, c.exit_code) << c.show;
  }
  // Every `show` fails here, so program and folder can only come from the unit file, and the
  // manager's part must be unknown, not false.
  auto unreachable = NewUserServiceManager(units_, FakeSystemctl("", "show"));
  fs::create_directories(units_);
  std::ofstream(units_ + "/vantrel-agent.service") << systemd::UnitText(Spec()).value();
  UserServiceState s = unreachable->Query("vantrel-agent");
  EXPECT_TRUE(s.defined);
  EXPECT_FALSE(s.loaded.has_value());
  EXPECT_FALSE(s.running.has_value());
  EXPECT_EQ(s.program, "/opt/my tools/vantrel");
  EXPECT_EQ(s.working_dir, dir_ + "/my proj");
}

// An ordinary user whose unit folder it may not read, and whose manager
// denies the question: the unit is installed in an unknown state, not absent.
TEST_F(UserServiceTest, ADeniedQueryIsInstalledStateUnknown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as an ordinary user denied the unit folder";
  ::chmod(dir_.c_str(), 0755);
  // Written by root before the fork. The child only has to run it, which the 0755 modes on the
  // folder and the script allow.
  const std::string systemctl = FakeSystemctl("", "show");
  std::remove((dir_ + "/calls").c_str());
  ::symlink("/dev/null", (dir_ + "/calls").c_str());  // the ordinary user's log goes nowhere
  fs::create_directories(units_);
  std::ofstream(units_ + "/vantrel-agent.service") << systemd::UnitText(Spec()).value();
  ::chmod(units_.c_str(), 0700);
  // Asks in a forked child, because giving up root cannot be undone in the test process; the
  // answer comes back as text through a pipe.
  auto ask = [&](const std::string& name) {
    int out[2];
    if (::pipe(out) != 0) return std::string("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      // The group goes first: after setuid the process may no longer change it. A failure exits
      // without writing, which the parent reports as "no answer".
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      UserServiceState s = NewUserServiceManager(units_, systemctl)->Query(name);
      std::string text = std::string(s.defined ? "defined" : "absent") + (s.loaded ? " loaded-known" : " loaded-unknown");
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    char buf[128];
    // One read is enough for an answer of at most 22 characters sent in one write. The parent has
    // closed its own write end, so a child that dies silently gives 0 here and not an endless
    // wait.
    ssize_t n = ::read(out[0], buf, sizeof buf);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "no answer, status " + std::to_string(status);
  };
  EXPECT_EQ(ask("vantrel-agent"), "defined loaded-unknown");
  // Root sees the folder is there but the unit is not: absent.
  EXPECT_FALSE(NewUserServiceManager(units_, systemctl)->Query("other-agent").defined);
}

TEST_F(UserServiceTest, RemoveDisablesAndDeletesTheUnit) {
  auto m = NewUserServiceManager(units_, FakeSystemctl(""));
  ASSERT_FALSE(m->Install(Spec()));
  fs::remove(dir_ + "/calls");
  ASSERT_FALSE(m->Remove("vantrel-agent"));
  EXPECT_FALSE(fs::exists(units_ + "/vantrel-agent.service"));
  // The log was dropped after the install, so it holds Remove's calls alone, and equality rules
  // out extra ones.
  EXPECT_EQ(Calls(),
            "--user disable --now vantrel-agent.service\n--user daemon-reload\n--user reset-failed "
            "vantrel-agent.service\n");
}

}  // namespace
}  // namespace platform
