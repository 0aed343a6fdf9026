// Planning, gates and the installers against fake package managers that log
// their arguments: nothing runs without a gate, and every failure names the
// command to run by hand.
#include <gtest/gtest.h>

#include "provision/bootstrap.h"
#include "provision/package_managers.h"
#include "provision/plan.h"
#include "provision/probe.h"
#include "provision/toolchain_install.h"
#include "provision/registry.h"
#include "provision/runtime_install.h"
#include "provision/system_install.h"
#include "provision/system_plan.h"
#include "provision/test_util.h"
#include "provision/windows_install.h"

namespace provision {
namespace {

using namespace provision::testing;
using V = std::vector<std::string>;

// Gives each test a private bin folder of shell-script programs, a log of how they were called and
// a machine record pointing at both. A test adds or removes scripts, changes the record through
// `machine`, and then reads Log() and `seen` to learn what ran and what the gate was asked.
struct Fakes : ::testing::Test {
  TempDir tmp;
  std::string bin = tmp / "bin";
  std::string log = tmp / "log";
  // Has to stay below tmp, bin and log, which its initializer reads. Members are destroyed in
  // reverse order, so the previous machine is back in force before tmp goes.
  ScopedMachine machine{FakeMachine(bin, tmp / "home", log, /*system=*/false)};
  std::vector<InstallAction> seen;
  // An empty base::Error is the gate's yes; a non-empty one is a refusal carrying the reason.
  // Actions are recorded in the order they were asked.
  InstallGate allowAll = [this](const InstallAction& a) {
    seen.push_back(a);
    return base::Error();
  };
  void SetUp() override {
    std::filesystem::create_directories(bin);
    // sudo runs the rest of its arguments after "-n".
    FakeTool(bin, "sudo", "[ \"$1\" = -n ] && shift; exec \"$@\"");
    // Written directly and without logging, so the check `sudo -n true` leaves only sudo's own
    // line in the log.
    Spit(bin + "/true", "#!/bin/sh\nexit 0\n", 0755);
    // Swallows installer output, which would otherwise fall through to the test program's standard
    // output.
    machine->installOutput = [](std::string_view) {};
  }
  std::string Log() { return Slurp(log); }
  // `r` is captured by value because the stored function outlives this call.
  void Root(bool r) {
    machine->runningAsRoot = [r] { return r; };
  }
};

// Fake managers pile up in bin as the test goes on, so each expectation depends on those added
// above it: none, then pacman, then dnf, then apt-get. The tool name is mapped to the manager's
// package name, as with aws to awscli.
TEST_F(Fakes, LinuxPackageCommands) {
  EXPECT_EQ(LinuxInstallCommand("pdftotext"), "");
  FakeTool(bin, "pacman");
  EXPECT_EQ(LinuxInstallCommand("curl"), "") << "pacman has no package column";
  FakeTool(bin, "dnf");
  EXPECT_EQ(LinuxInstallCommand("aws"), "sudo dnf install -y awscli");
  EXPECT_EQ(LinuxInstallCommand("pnpm"), "sudo dnf install -y pnpm");
  FakeTool(bin, "apt-get");
  EXPECT_EQ(LinuxInstallCommand("pdftotext"), "sudo apt-get update && sudo apt-get install -y poppler-utils");
  EXPECT_EQ(LinuxInstallCommand("kubectl"), "") << "apt wins over dnf and has no kubectl";
  // For root the sudo prefix disappears from both halves of the `&&` line, not just the first.
  Root(true);
  EXPECT_EQ(LinuxInstallCommand("psql"), "apt-get update && apt-get install -y postgresql-client");

  // A command counts as usable when its first word is a program on the search path. A blank
  // command has no such word, and the brew line fails until a brew script exists.
  EXPECT_FALSE(BootstrapCommandUsable("  "));
  EXPECT_FALSE(BootstrapCommandUsable("brew install --cask android-commandlinetools"));
  FakeTool(bin, "brew");
  // A tab ends the first word just as a space does.
  EXPECT_TRUE(BootstrapCommandUsable("brew\tinstall x"));
}

TEST_F(Fakes, PlansPerPlatform) {
  auto methods = [](std::string_view tool) {
    V out;
    auto p = PlannedActions(tool);
    // A planning error becomes a one-entry list, which keeps it distinct from the empty list of a
    // known tool that has no automatic route here.
    if (!p.ok()) return V{"error: " + p.error().message()};
    for (const auto& a : *p) out.push_back(a.Method + ":" + a.Level + ":" + a.Command);
    return out;
  };
  machine->os = "windows";
  EXPECT_EQ(methods("gradle"), (V{"managed:userspace:https://services.gradle.org/distributions/gradle-8.14-bin.zip"}));
  EXPECT_EQ(methods("git"), (V{"package_manager:userspace:winget install --id Git.Git"}));
  EXPECT_EQ(methods("go").size(), 2u);
  EXPECT_EQ(methods("cocoapods"), V{});
  EXPECT_EQ(methods("docker").size(), 2u);
  EXPECT_EQ(methods("xcode"), V{});
  // The empty plan above goes with a probe state of blocked environment: cocoapods is a known tool
  // that cannot be used on this platform.
  EXPECT_EQ(ProbeEnv("cocoapods").State, kBlockedEnvironment);
  machine->os = "linux";
  FakeTool(bin, "apt-get");
  EXPECT_EQ(methods("pdftotext"),
            (V{"package_manager:system:sudo apt-get update && sudo apt-get install -y poppler-utils"}));
  // rfind with position 0 tests for a prefix; the rest of the command is left unchecked.
  EXPECT_EQ(methods("py_pandas")[0].rfind("python_venv:userspace:python3 -m venv ", 0), 0u);
  EXPECT_EQ(methods("codex"), (V{"package_manager:userspace:npm install -g @openai/codex"}));
  EXPECT_EQ(methods("agy"), V{});
  EXPECT_EQ(methods("nosuch"), (V{"error: 未知工具链: nosuch"}));
  // With apt-get replaced by brew, the same tool moves from a system-level action with sudo to a
  // userspace one without it.
  std::filesystem::remove(bin + "/apt-get");
  FakeTool(bin, "brew");
  EXPECT_EQ(methods("pdftotext"), (V{"package_manager:userspace:brew install poppler"}));
}

TEST_F(Fakes, GateCheck) {
  InstallAction a{"go", kMethodManaged, "https://x", true, kLevelUserspace, false, ""};
  // GateCheck returns a result and a go-ahead flag. A null gate counts as a refusal, never as
  // consent.
  auto [none, go1] = GateCheck(nullptr, a);
  EXPECT_FALSE(go1);
  EXPECT_EQ(none.Err.message().rfind("拒绝安装 go：", 0), 0u);
  EXPECT_TRUE(GateCheck(HumanConsentGate(), a).second);
  auto [refused, go2] = GateCheck([](const InstallAction&) { return base::Error::New("  不许  "); }, a);
  EXPECT_FALSE(go2);
  // The gate's message is trimmed before it becomes Why.
  EXPECT_EQ(refused.Why, "不许");
  // A refusal is neither a success nor a skipped system step, so callers can tell it from a tool
  // that has no plan.
  EXPECT_FALSE(refused.Success || refused.SkippedSystem);
}

TEST_F(Fakes, NothingRunsWithoutAGate) {
  // These scripts all succeed and log themselves, so a call that slipped past the gate would show
  // in the log instead of failing unnoticed.
  for (const char* t : {"apt-get", "dnf", "apk", "brew", "docker", "systemctl", "npm", "winget", "choco"}) {
    FakeTool(bin, t, "exit 0");
  }
  for (const char* tool : {"pdftotext", "docker", "codex", "py_pandas", "go", "curl"}) {
    BootstrapResult r = Bootstrap(tool, nullptr);
    EXPECT_TRUE(r.Err.Is("no_gate")) << tool << ": " << r.Err.message();
    EXPECT_FALSE(r.Success);
  }
  EXPECT_EQ(Log(), "") << "a program ran without a gate";
  // A refusing gate stops every step, the second of a system plan included.
  int asked = 0;
  machine->os = "windows";
  // The Windows docker plan has two actions. The gate accepts the first and refuses the second,
  // and the log must still be empty: one approval alone starts nothing.
  BootstrapResult r = Bootstrap("docker", [&](const InstallAction&) {
    return ++asked == 2 ? base::Error::New("第二步不许") : base::Error();
  });
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(r.Why, "第二步不许");
  EXPECT_EQ(Log(), "");
}

TEST_F(Fakes, LinuxPackageRouteVerifiesAndExplains) {
  // On `install` the script writes a working pdftotext into $BIN, which is what lets the later
  // probe pass. On `update` the test on $1 is false and only the final `exit 0` counts. The
  // version goes to standard error, so the probe has to read that stream too.
  FakeTool(bin, "apt-get", "[ \"$1\" = install ] && printf '#!/bin/sh\\necho \"pdftotext version 24.02.0\" >&2\\n' >\"$BIN/pdftotext\" && /bin/chmod +x \"$BIN/pdftotext\"; exit 0");
  // Child programs start from the machine's environment, so BIN has to be added there and not to
  // the test process.
  machine->env.push_back("BIN=" + bin);
  BootstrapResult r = Bootstrap("pdftotext", allowAll);
  ASSERT_TRUE(r.Success) << r.Err.message();
  EXPECT_EQ(r.Why, "已执行：sudo apt-get update && sudo apt-get install -y poppler-utils");
  // `sudo -n true` first finds out whether sudo works without a password. Then a single sudo runs
  // the whole line in one shell, with the inner sudo words removed, while Why above still shows
  // the command as planned.
  EXPECT_EQ(Log(), "sudo -n true\nsudo -n /bin/sh -c apt-get update && apt-get install -y poppler-utils\n"
                   "apt-get update\napt-get install -y poppler-utils\n");
  // The combined update and install line is one action, so the gate is asked once.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Level, kLevelSystem);

  // The command succeeds but the tool is still missing: a failure, never ✓.
  Spit(log, "");
  // The fake apt-get exits 0 but creates only pdftotext, so curl is still missing when it is
  // probed again.
  BootstrapResult bad = Bootstrap("curl", allowAll);
  EXPECT_FALSE(bad.Success);
  EXPECT_TRUE(bad.Unverified);
  EXPECT_EQ(ResultMarker(bad), "⚠");
  EXPECT_NE(bad.Err.message().find("跑完了，但重新探测仍未通过"), std::string::npos);

  // sudo asks for a password: nothing runs, the commands to run by hand.
  FakeTool(bin, "sudo", "echo 'sudo: a password is required' >&2; exit 1");
  Spit(log, "");
  BootstrapResult pw = Bootstrap("nginx", allowAll);
  ASSERT_TRUE(pw.Err);
  EXPECT_NE(pw.Err.message().find("请在这台机器上自己跑一次（逐字）：\n  sudo apt-get update && sudo apt-get install -y nginx"),
            std::string::npos)
      << pw.Err.message();
  // Only the password check ran; its failure ends the route before apt-get is started.
  EXPECT_EQ(Log(), "sudo -n true\n");
}

TEST_F(Fakes, DockerPlansAndRuns) {
  FakeTool(bin, "apt-get");
  FakeTool(bin, "systemctl");
  machine->hasSystemd = [] { return true; };
  Root(true);
  SystemPlanChoice c = DockerInstallPlan();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.plan.Commands(), (V{"apt-get update", "apt-get install -y docker.io", "systemctl enable --now docker"}));
  // Root needs no sudo, so the commands carry none and the plan asks for no privilege.
  EXPECT_FALSE(c.plan.NeedsPrivilege());
  for (const auto& s : c.plan.Steps) {
    for (const auto& a : s.Argv) EXPECT_EQ(a.find("curl"), std::string::npos) << "no downloaded script runs as root";
  }
  Root(false);
  // hasSystemd still answers true here. Without systemctl on the search path the plan nevertheless
  // falls back to starting dockerd through nohup.
  std::filesystem::remove(bin + "/systemctl");
  // USER supplies the account name for the usermod step.
  machine->env.push_back("USER=ann");
  c = DockerInstallPlan();
  EXPECT_EQ(c.plan.Commands(), (V{"sudo apt-get update", "sudo apt-get install -y docker.io",
                                  "sudo sh -c 'nohup dockerd >/var/log/dockerd.log 2>&1 &'", "sudo usermod -aG docker ann"}));
  EXPECT_TRUE(c.plan.NeedsPrivilege());
  EXPECT_EQ(c.plan.Notes.size(), 2u);
  EXPECT_TRUE(c.plan.VerifyPrivileged);

  // The run: docker info passes on its third try.
  FakeTool(bin, "usermod", "exit 1");
  FakeTool(bin, "dockerd");
  // Each call is a new process, so the count lives in the file $CNT. Calls 1 and 2 exit non-zero
  // and call 3 succeeds.
  FakeTool(bin, "docker", "n=0; [ -f \"$CNT\" ] && read n <\"$CNT\"; n=$((n+1)); echo $n >\"$CNT\"; [ $n -ge 3 ]");
  machine->env.push_back("CNT=" + (tmp / "cnt"));
  int pauses = 0;
  // Replaces the real sleep so the test does not wait, and checks that each pause would have
  // lasted 3 seconds.
  machine->sleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(3));
    ++pauses;
  };
  BootstrapResult r = Bootstrap("docker", allowAll);
  // The run succeeds although the fake usermod exits 1: a failure to add the user to the group
  // does not fail the installation.
  ASSERT_TRUE(r.Success) << r.Err.message();
  // Three tries have two pauses between them: fail, pause, fail, pause, pass.
  EXPECT_EQ(pauses, 2);
  // One question for each of the plan's four commands, unlike the single question for a combined
  // package line.
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_NE(r.Why.find("系统级安装完成：sudo apt-get update；"), std::string::npos);
  // VerifyPrivileged puts sudo in front of the acceptance check as well.
  EXPECT_NE(Log().find("sudo -n docker info\n"), std::string::npos);

  // No package manager with docker: no plan, nothing runs.
  std::filesystem::remove(bin + "/apt-get");
  BootstrapResult none = Bootstrap("docker", allowAll);
  EXPECT_TRUE(none.SkippedSystem);
  BootstrapResult xcode = Bootstrap("xcode", allowAll);
  EXPECT_TRUE(xcode.SkippedSystem);
  EXPECT_TRUE(xcode.Why.ends_with("xcode-select --install"));
}

TEST_F(Fakes, SystemHelpers) {
  // The second value tells whether a sudo was removed. Segments are split at `&&`, trimmed and
  // joined again with single spaces, so the input below comes back tidied even with nothing
  // removed.
  EXPECT_EQ(StripSudoPerSegment("sudo apt-get update && sudo apt-get install -y curl"),
            std::make_pair(std::string("apt-get update && apt-get install -y curl"), true));
  EXPECT_EQ(StripSudoPerSegment(" a &&  b "), std::make_pair(std::string("a && b"), false));
  // The text matches two causes, a missing package and a denied permission; the answer has to open
  // with the missing package.
  std::string next = PackageInstallNextStep("x", "E: Unable to locate package\nPermission denied");
  EXPECT_EQ(next.rfind("原因：软件源索引里没有这个包", 0), 0u);
  EXPECT_EQ(PackageInstallNextStep("x", "fine").rfind("下一步：", 0), 0u);
  SystemPlan p;
  p.Tool = "t";
  p.Verify = {"false"};
  // Even with no time allowed the check runs once, since the message below holds its exit status
  // and output.
  p.VerifyTimeout = std::chrono::milliseconds(0);
  FakeTool(bin, "false", "echo nope; exit 1");
  auto e = WaitVerify(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "false 在 0s 内没通：exit status 1 nope");
}

TEST_F(Fakes, SimpleRoutes) {
  // A tool without an automatic route is reported as such even with a null gate: there is no
  // action to ask about, so the answer is not no_gate.
  EXPECT_EQ(Bootstrap("npm", nullptr).Why, "没有自动安装路径，需要手动安装");
  EXPECT_EQ(Bootstrap("ssh", nullptr).Why, "没有自动安装路径，需要手动安装");
  EXPECT_TRUE(Bootstrap("nosuch", allowAll).Err);
  EXPECT_NE(Bootstrap("agy", allowAll).Why.find("留空是结论不是遗漏"), std::string::npos);
  // Gradle: the managed download fails (no fetcher), no package route:
  // nothing was installed, and `env bootstrap gradle` must fail.
  BootstrapResult g = Bootstrap("gradle", allowAll);
  EXPECT_TRUE(g.Err.Is("install_failed")) << g.Err.message();
  EXPECT_FALSE(g.Success);
  // The reason inside the brackets comes from the failed download, so only the fixed start and end
  // are compared.
  EXPECT_EQ(g.Why.rfind("自管工具链这条路没走通（", 0), 0u) << g.Why;
  EXPECT_TRUE(g.Why.ends_with("；包管理器这条路也不可用")) << g.Why;
}

TEST_F(Fakes, BootstrapAllOrder) {
  // git answers with a version, counts as present and drops out: three needs go in, two results
  // come back.
  FakeTool(bin, "git", "echo 'git version 2.43.0'");
  FakeTool(bin, "python3", "exit 1");
  std::vector<std::string> order;
  InstallGate refuse = [&](const InstallAction& a) {
    order.push_back(a.Tool);
    return base::Error::New("no");
  };
  // docker is listed first on purpose, so the result order below cannot come from the input order.
  auto results = BootstrapAll({{"docker", "", true, "", ""}, {"git", "", true, "", ""}, {"py_pandas", "", true, "", ""}},
                              refuse);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Name, "py_pandas") << "fixable needs first, then system changes";
  EXPECT_EQ(results[1].Name, "docker");
}

TEST_F(Fakes, RuntimeCliInstall) {
  // No npm: node first, behind the same gate.
  InstallGate refuse = [](const InstallAction& a) { return base::Error::New("不装 " + a.Tool); };
  BootstrapResult r = Bootstrap("codebuddy", refuse);
  ASSERT_TRUE(r.Err);
  // The refusal quoted at the end names node, which shows that the gate was asked about the
  // prerequisite and not waved through on codebuddy's behalf.
  EXPECT_EQ(r.Err.message(), "没装 codebuddy：它是个 npm 包，而这台机器上没有 npm；先装 node 也没成 —— 不装 node");
  EXPECT_EQ(Log(), "");
  // npm installs the package; the probe then finds it.
  FakeTool(bin, "npm",
           "printf '#!/bin/sh\\necho 2.0.1\\n' >\"$BIN/codex\"; /bin/chmod +x \"$BIN/codex\"");
  machine->env.push_back("BIN=" + bin);
  BootstrapResult ok = Bootstrap("codex", allowAll);
  ASSERT_TRUE(ok.Success) << ok.Err.message();
  // Why joins the command, the path found afterwards and the version that the new program printed.
  EXPECT_EQ(ok.Why, "npm install -g @openai/codex → " + bin + "/codex（2.0.1）");
  EXPECT_EQ(Log(), "npm install -g @openai/codex\n");
  // npm succeeds but the program is not on PATH: an error naming npm's bin folder.
  BootstrapResult lost = Bootstrap("kimi", allowAll);
  // The fake npm writes codex whatever it is asked for, so kimi stays missing after a successful
  // run.
  EXPECT_FALSE(lost.Success);
  EXPECT_NE(lost.Err.message().find("npm bin -g"), std::string::npos);
}

TEST_F(Fakes, WindowsRoutes) {
  machine->os = "windows";
  // Found through PATHEXT as winget.exe, started by its bare name.
  FakeTool(bin, "winget", "exit 1");
  FakeTool(bin, "winget.exe", "exit 1");
  // The first value says whether this platform has its own route, the second how it ended.
  auto [handled, err] = PlatformBootstrap(*LookupEnvEntry("nginx"));
  EXPECT_TRUE(handled);
  ASSERT_TRUE(err);
  // The message lists each route in the order tried, with its own reason: winget's exit status, no
  // vendor archive, no choco ID.
  EXPECT_EQ(err.message().rfind("自动安装 nginx 失败：\n  winget: exit status 1\n  官方包: 没有官方发行包直链\n  choco:  没有 choco 包 ID\n", 0),
            0u)
      << err.message();
  EXPECT_EQ(Log(),
            "winget install -e --id nginxinc.nginx --accept-package-agreements --accept-source-agreements --scope user "
            "--silent --disable-interactivity\n");
  // The vendor archive is only ever the pinned one: go's pin does not match
  // what the (absent) fetcher gives, so choco is tried next.
  FakeTool(bin, "choco");
  FakeTool(bin, "choco.exe");
  auto [h2, e2] = PlatformBootstrap(*LookupEnvEntry("go"));
  EXPECT_TRUE(h2);
  // Success on the last route clears the failures of the earlier ones.
  EXPECT_FALSE(e2) << e2.message();
  EXPECT_NE(Log().find("choco install golang -y --confirm --no-progress --limit-output --allow-downgrade\n"),
            std::string::npos);
  machine->os = "linux";
  // Outside Windows the tool is reported as not handled, which leaves it to the other routes.
  EXPECT_FALSE(PlatformBootstrap(*LookupEnvEntry("go")).first);
}

}  // namespace
}  // namespace provision
