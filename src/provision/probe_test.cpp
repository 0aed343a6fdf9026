/*
 * Runs the probes against small shell scripts written into a temporary folder, so results do not
 * depend on the tools of the host. Each test puts scripts on a fake machine's search path, probes
 * by tool name and reads the returned status; the scripts' own log shows how often they were
 * really run. The memos are reached through global functions and outlast a test, so the test that
 * sets their clock also puts it back. The last tests need no scripts: they compare versions, clip
 * output and look up variables.
 */
#include "provision/probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "provision/machine.h"
#include "provision/registry.h"
#include "provision/test_util.h"

namespace provision {
namespace {

using namespace provision::testing;

// The order of the members matters: bin and machine are built from tmp, and destruction in reverse
// order ends the machine while its folder still exists.
struct Probe : ::testing::Test {
  TempDir tmp;
  std::string bin = tmp / "bin";
  ScopedMachine machine{FakeMachine(bin, tmp / "home", tmp / "log", /*system=*/false)};
  void SetUp() override { std::filesystem::create_directories(bin); }
};

TEST_F(Probe, VersionsOddOutputsAndBrokenPrograms) {
  // Kept short for the sqlite3 script below, which would sleep 30 seconds; the check under 10
  // seconds leaves room for a slow host and still proves that it was stopped.
  machine->probeLimit = std::chrono::milliseconds(1500);
  FakeTool(bin, "git", "echo 'git version 2.43.0'");
  FakeTool(bin, "node", "echo 'no version here'");
  FakeTool(bin, "pandoc", "exit 2");
  // Prints 250 zeros and a second line on standard error, then fails. The clip keeps 200 zeros
  // plus the ellipsis and drops the second line.
  FakeTool(bin, "curl", "printf '%0250d\\nsecond line\\n' 0 >&2; exit 1");
  FakeTool(bin, "java", "echo 'openjdk version \"17.0.2\" 2022-01-18' >&2");
  // Answers only when called with exactly these two arguments, so a version here proves that the
  // registry's arguments reach the program.
  FakeTool(bin, "kubectl", "[ \"$1 $2\" = 'version --client' ] && echo 'Client Version: v1.30.1'");
  FakeTool(bin, "sqlite3", "exec /bin/sleep 30");

  EnvStatus git = ProbeEnv("git");
  EXPECT_TRUE(git.Installed && git.Satisfied);
  EXPECT_EQ(git.Version, "2.43.0");
  EXPECT_EQ(git.State, kEnvReady);
  EXPECT_EQ(git.BinaryPath, bin + "/git");

  // A clean exit is enough to satisfy; output without a number only leaves the version empty.
  EnvStatus node = ProbeEnv("node");
  EXPECT_TRUE(node.Installed && node.Satisfied);
  EXPECT_EQ(node.Version, "");
  EXPECT_EQ(ProbeEnv("java").Version, "17.0.2") << "standard error is read too";
  EXPECT_EQ(ProbeEnv("kubectl").Version, "1.30.1");

  EnvStatus pandoc = ProbeEnv("pandoc");
  EXPECT_TRUE(pandoc.Installed);
  EXPECT_FALSE(pandoc.Satisfied);
  // The script printed nothing, so the reason ends with the run error's text instead of its
  // output.
  EXPECT_TRUE(pandoc.Why.ends_with("exit status 2")) << pandoc.Why;

  EnvStatus curl = ProbeEnv("curl");
  EXPECT_TRUE(curl.Why.ends_with(std::string(200, '0') + "…")) << curl.Why;

  auto start = std::chrono::steady_clock::now();
  EnvStatus hang = ProbeEnv("sqlite3");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(hang.Installed);
  EXPECT_FALSE(hang.Satisfied) << "a program that never ends is stopped and judged broken";
}

TEST_F(Probe, AnUnchangedToolIsRunOnceUntilItOrItsFolderChangesOrTheAnswerGrowsOld) {
  auto now = std::chrono::steady_clock::now();
  // Both clocks read the local now by reference, so adding to it ages the remembered answers
  // without waiting.
  ToolProbeMemo().SetClock([&now] { return now; });
  ModuleProbeMemo().SetClock([&now] { return now; });
  const std::string log = tmp / "log";
  int v = 0;
  // Installed programs, dated back; each run leaves a line in the log.
  auto install = [&](const std::string& name, const std::string& extra, std::chrono::hours age) {
    // The counter gives each installed script its own version, which tells a fresh answer from a
    // remembered one. The extra text follows the closing quote: a shell comment changes only the
    // size, an exit makes the run fail.
    FakeTool(bin, name, "echo 'git version 2.43." + std::to_string(++v) + "'" + extra);
    std::filesystem::last_write_time(bin + "/" + name, std::filesystem::file_time_type::clock::now() - age);
  };
  auto runs = [&](const std::string& name) {
    std::ifstream in(log);
    int n = 0;
    // Counts lines that begin with the name and a space; the space keeps "git" from matching
    // "git-lfs". The comparison adds 0 or 1.
    for (std::string line; std::getline(in, line);) n += line.rfind(name + " ", 0) == 0;
    return n;
  };
  install("git", "", std::chrono::hours(1));
  EXPECT_EQ(ProbeEnv("git").Version, "2.43.1");
  EXPECT_EQ(ProbeEnv("git").Version, "2.43.1");
  EXPECT_EQ(runs("git"), 1);

  install("git", " # longer", std::chrono::hours(1));
  EXPECT_EQ(ProbeEnv("git").Version, "2.43.2") << "another size";
  // 2.43.2 and 2.43.3 are equally long, so only the modification time tells this script from the
  // last one.
  install("git", " # longer", std::chrono::hours(2));
  EXPECT_EQ(ProbeEnv("git").Version, "2.43.3") << "same size, another time";
  // Age counts from the third run: at 59 minutes the answer is kept, at 60 the program runs a
  // fourth time.
  now += std::chrono::minutes(59);
  EXPECT_EQ(ProbeEnv("git").Version, "2.43.3");
  EXPECT_EQ(runs("git"), 3) << "an unchanged program is not run again within the hour";
  now += std::chrono::minutes(1);
  EXPECT_EQ(ProbeEnv("git").Version, "2.43.3");
  EXPECT_EQ(runs("git"), 4) << "an hour-old answer is asked again";
  // Another program beside it (an install or upgrade in that folder).
  std::ofstream(bin + "/git-lfs") << "#!/bin/sh\n";
  // The new file is never run and git itself keeps its size and time, so the folder's change alone
  // causes the fifth run.
  EXPECT_EQ(ProbeEnv("git").Version, "2.43.3");
  EXPECT_EQ(runs("git"), 5) << "a change of the program's folder asks again";

  // A broken run is asked again; a forgotten one too.
  install("git", "; exit 3", std::chrono::hours(3));
  EXPECT_FALSE(ProbeEnv("git").Satisfied);
  EXPECT_FALSE(ProbeEnv("git").Satisfied);
  // Two failing probes make two runs, from 5 to 7: a failed version run is not kept.
  EXPECT_EQ(runs("git"), 7);
  install("git", "", std::chrono::hours(4));
  ProbeEnv("git");
  ForgetToolProbes();
  ProbeEnv("git");
  EXPECT_EQ(runs("git"), 9);

  // A module import: kept whether the interpreter found it or not, until
  // the interpreter changes or the answer grows old.
  install("python3", "", std::chrono::hours(1));
  // The fake interpreter prints its line whatever its arguments, so every import succeeds.
  EXPECT_TRUE(ProbeEnv("py_pandas").Satisfied);
  EXPECT_TRUE(ProbeEnv("py_pandas").Satisfied);
  EXPECT_EQ(runs("python3"), 1);
  install("python3", "; exit 1", std::chrono::hours(2));
  EXPECT_FALSE(ProbeEnv("py_pandas").Satisfied);
  EXPECT_FALSE(ProbeEnv("py_pandas").Satisfied);
  // Unlike a failed version run, a failed import is kept: exit status 1 means the interpreter did
  // answer.
  EXPECT_EQ(runs("python3"), 2);
  now += std::chrono::minutes(5);
  EXPECT_FALSE(ProbeEnv("py_pandas").Satisfied);
  EXPECT_EQ(runs("python3"), 3) << "an import five minutes old is asked again: the packages change apart";
  // The clocks refer to a local variable of this test, so they must not stay in the memos after it
  // returns.
  ToolProbeMemo().SetClock({});
  ModuleProbeMemo().SetClock({});
}

// The machine starts without tools and gains one thing at a time, so the order of the steps is
// part of the test.
TEST_F(Probe, MissingToolsAndStates) {
  EnvStatus nosuch = ProbeEnv("nosuch");
  EXPECT_EQ(nosuch.State, kBlockedEnvironment);
  EXPECT_EQ(nosuch.Why, "未知工具链: nosuch");
  EXPECT_EQ(ProbeEnv("docker").State, kEnvRequiresSystemChange);
  EXPECT_EQ(ProbeEnv("xcode").State, kEnvRequiresSystemChange);
  EXPECT_EQ(ProbeEnv("npm").State, kBlockedEnvironment);
  EXPECT_EQ(ProbeEnv("ssh").State, kBlockedEnvironment);
  // No docker: psql's container is not usable, scope CONTAINER blocks.
  EnvStatus psql = ProbeEnv("psql");
  EXPECT_EQ(psql.State, kBlockedEnvironment);
  EXPECT_EQ(psql.Why, "未找到 psql（Docker 容器也不可用）");
  // Go has a managed toolchain for linux/amd64: a user-level fix.
  EXPECT_EQ(ProbeEnv("go").State, kEnvBootstrappableUserspace);
  // With apt-get on the path, pdftotext needs the system changed.
  FakeTool(bin, "apt-get");
  EXPECT_EQ(ProbeEnv("pdftotext").State, kEnvRequiresSystemChange);
  // Android: the SDK folder exists while adb does not.
  std::filesystem::create_directories(tmp / "sdk");
  machine->env.push_back("ANDROID_HOME=" + (tmp / "sdk"));
  EXPECT_EQ(ProbeEnv("android_sdk").Why, "未找到 adb（但 SDK 目录存在）");
}

TEST_F(Probe, SearchOrderAndManagedFolder) {
  // With python alone the probe falls back to it; once python3 exists it wins, though python is
  // still there.
  FakeTool(bin, "python", "echo 'Python 3.9.1'");
  EXPECT_EQ(ProbeEnv("python").BinaryPath, bin + "/python");
  FakeTool(bin, "python3", "echo 'Python 3.12.3'");
  EXPECT_EQ(ProbeEnv("python").Version, "3.12.3");
  // A managed toolchain is found even off the search path; a file without an
  // execute bit is not a program.
  const std::string managed = tmp / "home/.marrowbay/toolchains/go/bin";
  Spit(managed + "/go", "#!/bin/sh\necho 'go version go1.24.4 linux/amd64'\n", 0644);
  EXPECT_FALSE(ProbeEnv("go").Installed);
  Spit(managed + "/go", "#!/bin/sh\necho 'go version go1.24.4 linux/amd64'\n", 0755);
  EnvStatus go = ProbeEnv("go");
  EXPECT_EQ(go.BinaryPath, managed + "/go");
  EXPECT_EQ(go.Version, "1.24.4");
  // An error that tests false means success.
  EXPECT_FALSE(VerifyManagedBinaryRuns("go", managed)) << "no .exe needed off Windows";
  auto e = VerifyManagedBinaryRuns("go", tmp / "empty");
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("go 装完之后 go 不在固定位置"), std::string::npos);
}

TEST_F(Probe, ContainerProbe) {
  // The script matches its whole argument line, and any other docker call fails. HEALTH comes from
  // the child's environment, so the test can change the container's health without rewriting the
  // script.
  FakeTool(bin, "docker",
           "case \"$*\" in\n"
           "  *State.Running*) echo true;;\n"
           "  *Health.Status*) echo \"$HEALTH\";;\n"
           "  'exec mysql mysql --version') echo 'mysql  Ver 8.0.36 for Linux';;\n"
           "  *) exit 1;;\n"
           "esac");
  machine->env.push_back("HEALTH=healthy");
  EnvStatus m = ProbeEnv("mysql");
  EXPECT_EQ(m.State, kEnvAvailableContainer);
  EXPECT_EQ(m.Source, kSourceContainer);
  EXPECT_EQ(m.ContainerName, "mysql");
  EXPECT_EQ(m.Version, "8.0.36");
  // Replaces the HEALTH entry, which must still be the last one in the list.
  machine->env.back() = "HEALTH=starting";
  EXPECT_EQ(ProbeEnv("mysql").State, kBlockedEnvironment) << "a starting container is not used";
}

TEST_F(Probe, ProbeAllAndRequirements) {
  FakeTool(bin, "git", "echo 'git version 2.43.0'");
  FakeTool(bin, "java", "echo 'openjdk version \"11.0.2\"' >&2");
  auto all = ProbeAll();
  // The number of registry tools; it changes when one is added or removed.
  ASSERT_EQ(all.size(), 27u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.Name < b.Name; }));
  EXPECT_EQ(all.front().Name, "android_sdk");
  // Twice 1 is 2; twice 16 is 32, cut to 8; twice 0 is raised to 1.
  EXPECT_EQ(ProbeConcurrency(1), 2);
  EXPECT_EQ(ProbeConcurrency(16), 8);
  EXPECT_EQ(ProbeConcurrency(0), 1);

  // Java runs cleanly here, but 11.0.2 is below 17, so it counts as fixable and not as satisfied.
  auto c = CheckRequirements({{"git", "", true, "", ""}, {"java", "17", true, "", ""}, {"docker", "", true, "", ""},
                              {"nosuch", "", true, "", ""}});
  ASSERT_EQ(c.satisfied.size(), 1u);
  EXPECT_EQ(c.satisfied[0].Name, "git");
  ASSERT_EQ(c.fixable.size(), 1u) << "java has a managed JDK for linux/amd64";
  EXPECT_EQ(c.fixable[0].Why, "版本 11.0.2 低于最低要求 17");
  ASSERT_EQ(c.systemChange.size(), 1u);
  EXPECT_EQ(c.systemChange[0].Name, "docker");
  ASSERT_EQ(c.other.size(), 1u);
}

TEST(ProbeText, VersionCompareAndClip) {
  // Parts compare as numbers, 10 above 9, where plain text order would put 1.10 first.
  EXPECT_EQ(VersionCompare("1.10", "1.9"), 1);
  EXPECT_EQ(VersionCompare("17.0.20", "17"), 1);
  EXPECT_EQ(VersionCompare("1.2", "1.2.0"), 0);
  // "3rc1" is not a number and counts as 0, which is below 2.
  EXPECT_EQ(VersionCompare("3rc1", "2"), -1);
  EXPECT_EQ(VersionCompare("99999999999999999999", "1"), -1) << "a part too large to read counts as 0";
  EXPECT_EQ(ClipVersionSay("  \n "), "（它一个字都没说）");
  EXPECT_EQ(ClipVersionSay(" first\r\nsecond"), "first");
}

// The machine's variables read as the child's environment reads them: the
// last entry wins, Windows folds the case of names, "=C:" names keep their
// leading "=".
TEST(MachineEnv, GetenvAsTheChildSeesIt) {
  // On Linux PATH and Path are two variables; on Windows all three entries are one, and the last
  // gives /c. "X==y" splits at its first equals sign, and an entry without one defines nothing.
  const std::vector<std::string> env = {"PATH=/a", "Path=/b", "=C:=C:\\x", "noequals", "EMPTY=", "PATH=/c",
                                        "X==y"};
  struct Case {
    const char* os;
    const char* name;
    const char* want;
  } cases[] = {
      {"linux", "PATH", "/c"},   {"linux", "Path", "/b"},     {"linux", "path", ""},    {"linux", "EMPTY", ""},
      {"linux", "noequals", ""}, {"linux", "X", "=y"},        {"linux", "=C:", "C:\\x"},
      {"windows", "path", "/c"}, {"windows", "=c:", "C:\\x"}, {"windows", "x", "=y"}, {"linux", "MISSING", ""},
  };
  for (const auto& c : cases) {
    Machine m;
    m.os = c.os;
    m.env = env;
    const platform::Os os = platform::OsFromWord(c.os);
    // Compared with the platform's own lookup and then with a literal, so the two cannot pass by
    // being wrong together. A missing variable and an empty one both read as "".
    EXPECT_EQ(m.Getenv(c.name), platform::EnvValue(env, c.name, os).value_or("")) << c.os << " " << c.name;
    EXPECT_EQ(m.Getenv(c.name), c.want) << c.os << " " << c.name;
  }
}

}  // namespace
}  // namespace provision
