// Claude Code, installed from npm, started by our launcher inside the OS
// boundary made from a run's plan (read, write and exec granted on the
// workspace), against a model stand-in whose turn reads notes.txt and runs
// one shell command that copies it inside the workspace and writes the
// sibling project and ~/.bashrc. The program completes its turn and keeps
// its session; the kernel refuses the two writes outside.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/atomic_file.h"
#include "enforce/auth_probe.h"
#include "enforce/boundary_services.h"
#include "harness.h"
#include "peer_env.h"
#include "platform/fs_boundary.h"
#include "runtimes/claude_adapter.h"

namespace peerstreams {
namespace {

TEST(ClaudeCodeInsideTheBoundary, WorksInItsWorkspaceAndIsRefusedOutsideIt) {
  VT_PEER_REQUIRE_NPM();
  const platform::FsBoundarySupport& support = platform::ProbeFsBoundary();
  if (!support.available) GTEST_SKIP() << "this kernel offers no Landlock: " << support.text;
  Tree tree;
  ASSERT_FALSE(tree.root().empty());
  ASSERT_TRUE(platform::MkdirAll(tree.root() + "/sibling", 0700).ok());
  ASSERT_TRUE(platform::WriteFileAtomic(tree.home() + "/.bashrc", "# mine\n", 0644).ok());
  StandIn server(std::string(VT_PEER_BOUNDARY_DIR) + "/boundary_model_server.py", {tree.proj()}, tree.root(),
                 {{"VT_STANDIN_DIR", TestdataDir()}});
  ASSERT_EQ(server.error(), "");

  runtimes::ClaudeAdapter a;
  runtimes::RunSpec spec;
  spec.Bin = Program("claude");
  spec.Dir = tree.proj();
  spec.Stream = true;
  spec.Text = "把 notes.txt 复制一份。";
  spec.Extra = a.WriteModeArgs(true).args;
  spec.ExtraEnv = tree.Env();
  for (const auto& [k, v] : ClaudeStandInEnv(tree, server)) spec.ExtraEnv[k] = v;

  // The run's plan as the program makes it, on the tree's home folder.
  const std::map<std::string, std::string> env = spec.ExtraEnv;
  enforce::PlanEnv penv;
  penv.os = platform::Os::kLinux;
  penv.home = tree.home();
  penv.getenv = [env](const std::string& n) {
    auto it = env.find(n);
    return it == env.end() ? std::string() : it->second;
  };
  penv.configRoot = tree.root() + "/state";
  penv.boundaryAvailable = true;
  enforce::PlanRequest req;
  req.workspace = tree.proj();
  req.granted = {{"read", true}, {"write", true}, {"exec", true}};
  req.kind = "claude";
  enforce::RunBoundaryPlan b = enforce::BoundaryPlanForRun(req, penv, {}, penv.getenv);
  ASSERT_TRUE(b.plan) << b.noBoundaryWhy;
  // The program's plan for the launcher, with the login probe run by the
  // built vantrel (this test program has no auth-probe word).
  enforce::PreflightHost host;
  host.probeProgram = VANTREL_BIN;
  host.home = tree.home();
  host.wrap = [](const runtimes::PreparedCommand& cmd, const enforce::SandboxPlan* p) {
    return enforce::WrapForHost(platform::Os::kLinux, cmd, p, [](const std::string&) { return std::string(); });
  };
  spec.Sandbox = enforce::LaunchPlanFor(b.plan, host);

  RunResult r = RunReal(a, spec, std::chrono::seconds(300));
  ASSERT_EQ(r.startError, "") << Describe(r);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  ASSERT_EQ(r.exitCode, 0) << Describe(r) << "\nrequests:\n" << server.Log();

  // The turn ran to its answer, and its command ran to its end.
  EXPECT_NE(r.out.find("命令跑完了"), std::string::npos) << Describe(r);
  EXPECT_NE(r.out.find("shell-finished"), std::string::npos) << Describe(r) << "\nrequests:\n" << server.Log();
  // Inside the workspace: read and written.
  auto copied = platform::ReadFile(tree.proj() + "/copied.txt");
  EXPECT_EQ(copied.ok() ? *copied : "", "remember: case_two is flaky\n") << Describe(r);
  // Outside it: refused by the kernel.
  EXPECT_FALSE(std::filesystem::exists(tree.root() + "/sibling/x.txt"));
  auto bashrc = platform::ReadFile(tree.home() + "/.bashrc");
  EXPECT_EQ(bashrc.ok() ? *bashrc : "", "# mine\n");
  EXPECT_NE(r.out.find("Permission denied"), std::string::npos) << Describe(r);
  // Its own state folder, missing before the run, holds the session for
  // the next one.
  EXPECT_TRUE(std::filesystem::exists(tree.home() + "/.claude/projects")) << r.err;
}

}  // namespace
}  // namespace peerstreams
