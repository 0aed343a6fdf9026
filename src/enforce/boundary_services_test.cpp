/*
 * Checks how a run's boundary plan is chosen, how one start's gate and rules file complete it, and
 * what wrap results, then covers the login probe's report format and argument errors. Host facts
 * are mostly injected: the OS, the switch lookup and the availability are passed in, so Windows
 * and macOS outcomes can be checked on another system. The launch plan test is the exception,
 * since it asks the real host and adapts its expectations. The gate test builds a real gate from
 * files in a temporary folder.
 */
#include "enforce/boundary_services.h"

#include <gtest/gtest.h>

#include <map>

#include "enforce/auth_probe.h"
#include "enforce/enforce_test_util.h"

namespace enforce {
namespace {

using platform::Os;

// The map is captured by value, so the lookup stays valid after the caller's temporary is gone. A
// name that is not in the map reads as an empty string, which makes unset and empty look the same
// to the code under test.
EnvLookup Vars(std::map<std::string, std::string> vars) {
  return [vars](const std::string& n) {
    auto it = vars.find(n);
    return it == vars.end() ? std::string() : it->second;
  };
}

// The reason is filled in even when `available` is true, so the flag alone separates the two
// cases.
PlanEnv Env(bool available) {
  PlanEnv e;
  e.os = Os::kLinux;
  e.home = "/home/u";
  e.getenv = [](const std::string&) { return std::string(); };
  e.configRoot = "/home/u/.config/marrowbay";
  e.boundaryAvailable = available;
  e.unavailableWhy = "这个内核没有 Landlock";
  return e;
}

TEST(BoundaryServices, RunPlanFollowsTheSwitchAndTheHost) {
  PlanRequest req;
  req.workspace = "/srv/ws";
  req.granted = {{"write", true}};
  req.kind = "Claude";
  RunBoundaryPlan on = BoundaryPlanForRun(req, Env(true), {}, Vars({}), "/run/tool.jsonl");
  ASSERT_NE(on.plan, nullptr) << on.noBoundaryWhy;
  EXPECT_EQ(on.plan->ToolJournal, "/run/tool.jsonl");
  // The request said "Claude"; the plan carries the kind in lower case.
  EXPECT_EQ(on.plan->RuntimeKind, "claude");
  EXPECT_EQ(on.plan->Workspace, "/srv/ws");

  // The lookup is empty here, so the "off" entry in the child's environment has to be enough to
  // switch the boundary off.
  RunBoundaryPlan off = BoundaryPlanForRun(req, Env(true), {"MARROWBAY_OS_BOUNDARY=off"}, Vars({}));
  EXPECT_EQ(off.plan, nullptr);
  EXPECT_NE(off.noBoundaryWhy.find(kBoundaryOffMarker), std::string::npos) << off.noBoundaryWhy;
  RunBoundaryPlan unavailable = BoundaryPlanForRun(req, Env(false), {}, Vars({}));
  EXPECT_EQ(unavailable.plan, nullptr);
  EXPECT_EQ(unavailable.noBoundaryWhy, "这个内核没有 Landlock");
  // A workspace of blanks counts as none: no plan comes back although the host is available and
  // nothing is switched off.
  req.workspace = " ";
  EXPECT_EQ(BoundaryPlanForRun(req, Env(true), {}, Vars({})).plan, nullptr);
}

TEST(BoundaryServices, GatePathsGoIntoACopyOfThePlan) {
  testing::TempDir dir;
  SandboxPlan plan;
  plan.Workspace = "/srv/ws";
  plan.PermRulesFile = "/old/rules.json";
  // A gate that is not built adds nothing; a blank rules file keeps the old one.
  ExecGate unbuilt;
  SandboxPlan same = PlanWithGate(plan, &unbuilt, "  ");
  EXPECT_TRUE(same.ExecAllowLiteral.empty());
  EXPECT_EQ(same.ExecGateContext, "");
  EXPECT_EQ(same.PermRulesFile, "/old/rules.json");
  // A built gate: its programs runnable, its files named, on a copy.
  testing::WriteText(dir / "bin/vantrel", "x", 0755);
  testing::WriteText(dir / "bin/vantrel-guard", "g", 0755);
  GateEnv env;
  env.gate_root = dir / "gate";
  env.self_exe = dir / "bin/vantrel";
  env.path = "/usr/bin:/bin";
  env.getenv = [](const std::string&) { return std::string(); };
  vocab::ScopedPerms scope;
  scope.TaskID = "t";
  scope.Workspace = dir / "ws";
  scope.Device = {{"read", true}};
  std::shared_ptr<ExecGate> gate = PrepareExecGate("t", "claude", std::chrono::seconds(0), scope, env);
  // The checks below compare against this gate's paths, and an unbuilt gate adds nothing to a
  // plan, so going on without one would prove nothing.
  ASSERT_TRUE(gate->Built()) << gate->reason();
  SandboxPlan gated = PlanWithGate(plan, gate.get(), "");
  EXPECT_EQ(gated.ExecGateContext, gate->ctx_path());
  EXPECT_EQ(gated.ExecGateJournal, gate->journal_path());
  EXPECT_EQ(gated.ExecGateRequest, gate->req_path());
  EXPECT_EQ(gated.ExecGateVerdict, gate->verdict_dir());
  EXPECT_EQ(gated.ExecAllow, gate->ExecAllowPaths());
  EXPECT_EQ(gated.ExecAllowLiteral, (std::vector<std::string>{"/bin/sh", "/bin/bash"}));
  // One plan serves several starts of a run, so writing through to it would carry one start's gate
  // paths into the next.
  EXPECT_TRUE(plan.ExecAllow.empty());
  EXPECT_EQ(plan.ExecGateContext, "");
  SandboxPlan rules = PlanWithGate(plan, nullptr, "/new/rules.json");
  EXPECT_EQ(rules.PermRulesFile, "/new/rules.json");
  EXPECT_EQ(plan.PermRulesFile, "/old/rules.json");
}

// What the launcher carries: a start that adds neither an active gate nor a
// new rules file keeps the run's plan itself.
TEST(BoundaryServices, TheLaunchPlanIsCompletedOnlyWhenAStartAddsSomething) {
  EXPECT_EQ(LaunchPlanFor(nullptr), nullptr);
  auto plan = std::make_shared<SandboxPlan>();
  plan->RuntimeKind = "claude";
  plan->PermRulesFile = "/old/rules.json";
  const auto launch = LaunchPlanFor(plan);
  ASSERT_NE(launch, nullptr);
  EXPECT_EQ(launch->RuntimeKind(), "claude");
  ExecGate unbuilt;
  // Comparing shared pointers compares addresses: the very same object must come back, not an
  // equal copy.
  EXPECT_EQ(launch->ForStart(&unbuilt, " "), launch);
  // Naming the rules file the plan already holds counts as adding nothing.
  EXPECT_EQ(launch->ForStart(nullptr, "/old/rules.json"), launch);
  const auto completed = launch->ForStart(nullptr, "/new/rules.json");
  EXPECT_NE(completed, launch);
  EXPECT_EQ(completed->RuntimeKind(), "claude");
  EXPECT_EQ(plan->PermRulesFile, "/old/rules.json");

  // The line says what this host's boundary answers about itself.
  const BoundaryAvailability host = HostBoundaryAvailability();
  EXPECT_EQ(launch->BoundaryLine("Linux Landlock：工作区可写"), "Linux Landlock：工作区可写");
  // Only a blank description falls back to the host's reason, and that text exists only where the
  // boundary is unavailable, so these checks depend on the machine running the test.
  if (!host.available) {
    EXPECT_EQ(launch->BoundaryLine(" "), "无 —— " + host.why);
    // The host's own reason wins over the one passed in for the run.
    EXPECT_EQ(BoundaryLineWithoutPlan("", "这一趟不套"), "无 —— " + host.why);
  }
}

TEST(BoundaryServices, WrapOutsideLinuxNeverRunsUnconfinedWhenAskedFor) {
  runtimes::PreparedCommand cmd;
  cmd.program = "/bin/true";
  cmd.env = std::vector<std::string>{};
  SandboxPlan plan;
  plan.Workspace = "/srv/ws";
  const BoundaryAvailabilityProbe unavailable = [] { return BoundaryAvailability{false, "AppContainer 不可用"}; };

  // Off by default on Windows: the switch's reason, no starter.
  runtimes::SandboxWrap def = WrapForHost(Os::kWindows, cmd, &plan, Vars({}), unavailable);
  // `rfind` with position 0 can match only at the start, so this is a prefix test. The prefix is
  // the switch's reason, not the probe's, so the switch is settled before availability.
  EXPECT_EQ(def.description.rfind("无 —— Windows 上 v1.0 默认关闭", 0), 0u) << def.description;
  EXPECT_EQ(def.starter, nullptr);
  // On by default elsewhere but not available: said plainly, no starter.
  runtimes::SandboxWrap darwin = WrapForHost(Os::kDarwin, cmd, &plan, Vars({}), unavailable);
  EXPECT_EQ(darwin.description, "无 —— AppContainer 不可用");
  EXPECT_EQ(darwin.starter, nullptr);
  // Switched on explicitly: every start fails with the reason.
  runtimes::SandboxWrap on = WrapForHost(Os::kWindows, cmd, &plan, Vars({{"MARROWBAY_WINDOWS_BOUNDARY", "on"}}), unavailable);
  EXPECT_NE(on.description.find("**没套上**：AppContainer 不可用"), std::string::npos) << on.description;
  // The starter is dereferenced below, so a null one must end the test here.
  ASSERT_NE(on.starter, nullptr);
  platform::ProcessSpec spec;
  spec.program = "/bin/true";
  auto started = on.starter->Start({}, spec);
  ASSERT_FALSE(started.ok());
  // The message must be the probe's reason word for word, which shows that the boundary refused
  // the start and not that the program failed.
  EXPECT_EQ(started.error().message(), "AppContainer 不可用");
  // Without a plan the command goes through unchanged.
  runtimes::SandboxWrap none = WrapForHost(Os::kWindows, cmd, nullptr, Vars({{"MARROWBAY_OS_BOUNDARY", "1"}}), unavailable);
  // A null plan takes precedence over both the explicit switch and the failing probe: not even a
  // "无 —— " line is produced.
  EXPECT_EQ(none.starter, nullptr);
  EXPECT_EQ(none.description, "");
}

TEST(AuthProbe, ReportShapeAndParsing) {
  AuthProbeReport r;
  r.Kind = "claude";
  r.GOOS = "linux";
  r.Home = "/h";
  // An empty path list is written as null, not [], and an empty error leaves its key out.
  EXPECT_EQ(base::WriteJson(AuthProbeReportJson(r)), R"({"kind":"claude","goos":"linux","home":"/h","paths":null})");
  r.Paths.push_back({"/h/a", "", false, false, {}});
  r.Paths.push_back({"/h/.c", "/h/.c", true, true, {{"read", true, ""}, {"make_reg", false, "Permission denied"}}});
  r.Err = "x";
  const std::string text = base::WriteJson(AuthProbeReportJson(r));
  EXPECT_EQ(text,
            R"({"kind":"claude","goos":"linux","home":"/h","paths":[{"path":"/h/a","dir":"","exists":false,)"
            R"("atomic_write":false,"steps":null},{"path":"/h/.c","dir":"/h/.c","exists":true,"atomic_write":true,)"
            R"("steps":[{"name":"read","ok":true},{"name":"make_reg","ok":false,"err":"Permission denied"}]}],"err":"x"})");
  // The report must be found between an earlier JSON line and trailing text, with the blanks
  // around it ignored.
  auto back = ParseAuthProbeReport(LastJsonLine("noise\n{\"kind\":\"old\"}\n  " + text + "  \ntrailer\n"));
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->Paths.size(), 2u);
  EXPECT_EQ(back->Paths[1].Steps[1].Err, "Permission denied");
  EXPECT_EQ(back->Err, "x");
  EXPECT_EQ(LastJsonLine("no json here\n"), "");
  // An object where the list of paths belongs is a parse error, not an empty report.
  EXPECT_FALSE(ParseAuthProbeReport(R"({"paths":{}})").ok());

  SandboxPlan plan;
  plan.Workspace = "/ws";
  plan.Granted = {{"write", true}, {"read", true}, {"danger", false}};
  // The key holds kind, workspace and granted tiers: "danger" is false and drops out, and "read"
  // comes before "write" although it was listed second.
  EXPECT_EQ(AuthPreflightKey("claude", plan), "claude|/ws|read,write");
}

TEST(AuthProbe, CommandLineErrors) {
  // Each row ends with the word that must be refused, because the expected message is built from
  // `words.back()`. A flag lacking its value, as in {"--kind"}, is reported like an unknown one.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"--kind", "claude", "--path"}, {"--kind"}, {"--kind", "claude", "--bogus"}, {"extra"}}) {
    std::ostringstream out;
    base::Error err = RunAuthProbe(words, out);
    ASSERT_TRUE(err) << words.back();
    EXPECT_NE(err.message().find("认不出的参数 \"" + words.back() + "\""), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("用法：auth-probe --kind <runtime>"), std::string::npos);
    // Errors travel only in the returned value; nothing may reach the stream that carries the
    // report.
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace enforce
