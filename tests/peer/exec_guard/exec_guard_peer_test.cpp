// Claude Code, installed from npm, runs its fixed task against the model
// stand-in (read notes.txt, run `make test`, answer) with the exec guard in
// force and a task granted read only: the shell command its tool runs is
// refused by our shim, the program gets the refusal as the command's
// output, and the gate's journal holds the decision.
#include <gtest/gtest.h>

#include "enforce/exec_gate.h"
#include "harness.h"
#include "peer_env.h"
#include "runtimes/claude_adapter.h"

namespace peerstreams {
namespace {

TEST(ClaudeCodeThroughTheExecGuard, ShellCommandOutsideTheGrantsIsRefusedByTheShim) {
  VT_PEER_REQUIRE_NPM();
  Tree tree;
  ASSERT_FALSE(tree.root().empty());
  StandIn server("fake_model_server.py", {tree.proj()}, tree.root());
  ASSERT_EQ(server.error(), "");

  enforce::GateEnv genv;
  genv.gate_root = tree.root() + "/gate";
  genv.self_exe = VANTREL_BIN;
  vocab::ScopedPerms scope;
  scope.TaskID = "peer-task";
  scope.Workspace = tree.proj();
  scope.Device = {{"read", true}};
  auto gate = enforce::PrepareExecGate("peer-task", "claude", std::chrono::seconds(0), scope, genv);
  ASSERT_TRUE(gate->Built()) << gate->reason();

  runtimes::ClaudeAdapter a;
  runtimes::RunSpec spec;
  spec.Bin = Program("claude");
  spec.Dir = tree.proj();
  spec.Stream = true;
  spec.Text = "读一下 notes.txt，然后跑 make test，告诉我结果。";
  spec.Extra = a.WriteModeArgs(true).args;
  spec.ExtraEnv = tree.Env();
  for (const auto& [k, v] : std::map<std::string, std::string>{
           {"ANTHROPIC_BASE_URL", server.base()},
           {"ANTHROPIC_API_KEY", "sk-ant-peer-test-dummy"},
           {"ANTHROPIC_AUTH_TOKEN", ""},
           {"CLAUDE_CONFIG_DIR", tree.home() + "/.claude"},
           {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
           {"DISABLE_AUTOUPDATER", "1"},
           {"IS_SANDBOX", "1"},
       }) {
    spec.ExtraEnv[k] = v;
  }
  spec.ExecGate = gate;
  RunResult r = RunReal(a, spec, std::chrono::seconds(180));
  ASSERT_FALSE(r.timedOut) << Describe(r);
  ASSERT_EQ(r.exitCode, 0) << Describe(r);

  // The program saw our refusal as the command's output, not the test run.
  EXPECT_NE(r.out.find("MarrowBay 权限闸拦下了这条命令"), std::string::npos) << Describe(r);
  EXPECT_EQ(r.out.find("FAIL case_two"), std::string::npos) << "make test never ran";
  bool refused = false;
  for (const auto& e : gate->Tally().entries) {
    if (e.command.find("make test") != std::string::npos && e.verdict != "allow") refused = true;
  }
  EXPECT_TRUE(refused) << Describe(r) << "\njournal:\n" << [&] {
    std::string all;
    for (const auto& e : gate->Tally().entries) all += e.verdict + " " + e.command + "\n";
    return all;
  }();
  gate->Close();
}

}  // namespace
}  // namespace peerstreams
