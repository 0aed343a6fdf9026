// The built-in tool server registered with each real coding-agent program
// the way a task run registers it (the adapter's MCP arguments, settings
// overlay or isolated home, and the switched-off native tools), the program
// pointed at the scripted model stand-in: the calls must reach our server,
// and the native tools the policy switches off must not be offered. The
// tool-channel preflight and the tool-contract probe run against the same
// programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "platform/atomic_file.h"
#include "base/json.h"
#include "enforce/gate_files.h"
#include "enforce/perm_args.h"
#include "harness.h"
#include "peer_env.h"
#include "platform/process.h"
#include "server_files.h"
#include "programs.h"
#include "runtimes/native_denial.h"
#include "runtimes/registry.h"
#include "toolchannel/journal.h"
#include "toolchannel/preflight.h"
#include "toolchannel/registration.h"
#include "toolchannel/server_params.h"

namespace {

using peerstreams::Describe;
using peerstreams::RunResult;

constexpr auto kLimit = std::chrono::seconds(180);
constexpr const char* kHello = "written by the scripted model\n";

// Where the configuration roots of the runs go: below the user's own cache
// folder when there is a home, as a user's configuration root lies in the
// home and not in the shared temporary folder.
std::string ScratchRoot() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/vt-peer-channel";
  return VT_PEER_SCRATCH;
}

class ChannelPeer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VT_PEER_REQUIRE_NPM();
    ASSERT_FALSE(tree_.root().empty());
    peer::ServerFiles files;
    ASSERT_TRUE(peer::MakeServerFiles(tree_.root(), tree_.proj(), files));
    cfg_ = files.cfg;
    gate_ = files.gate;
    journal_ = files.journal;
    // The tool server starts from a program below the shared temporary
    // folder, as it does from a fresh clone there or a user's own folders:
    // a program that trusts only servers whose folders nobody else may
    // write must still see ours. The guard is installed beside it.
    server_bin_ = tree_.root() + "/bin/vantrel";
    ASSERT_FALSE(platform::MkdirAll(tree_.root() + "/bin", 0755));
    const std::filesystem::path built(VANTREL_BIN);
    for (const char* name : {"vantrel", "vantrel-guard"}) {
      std::error_code linked;
      const auto from = built.parent_path() / name;
      const auto to = std::filesystem::path(tree_.root()) / "bin" / name;
      std::filesystem::create_hard_link(from, to, linked);
      if (linked) std::filesystem::create_symlink(from, to, linked);
      ASSERT_FALSE(linked) << name << ": " << linked.message();
    }
    server_ = std::make_unique<peerstreams::StandIn>("scripted_model_server.py",
                                                     std::vector<std::string>{tree_.proj()}, tree_.root());
    ASSERT_EQ(server_->error(), "");
    source_ = peerstreams::PointAtStandIn(GetParam(), tree_, *server_);
    // The per-kind helpers read the user's home (the tree's) and write into
    // the temporary folder (the tree) or below the configuration root: a
    // folder outside the shared temporary folder, as a user's is.
    const std::string scratch = ScratchRoot();
    secure_ = scratch + "/channel-XXXXXX";
    ASSERT_FALSE(platform::MkdirAll(scratch, 0700));
    ASSERT_NE(::mkdtemp(secure_.data()), nullptr);
    toolchannel::RegistrationEnv env;
    env.getenv = [](const std::string&) { return std::string(); };
    env.home = tree_.home();
    env.tmp_dir = tree_.root();
    env.config_root = secure_;
    toolchannel::SetRegistrationEnvForTest(env);
  }
  void TearDown() override {
    toolchannel::SetRegistrationEnvForTest(std::nullopt);
    std::error_code ec;
    if (!secure_.empty()) std::filesystem::remove_all(secure_, ec);
  }

  std::unique_ptr<runtimes::RuntimeAdapter> Adapter() const {
    auto a = runtimes::NewAdapterForKind(GetParam());
    EXPECT_TRUE(a.ok()) << a.error().message();
    return a.ok() ? std::move(*a) : nullptr;
  }

  std::vector<toolchannel::ToolJournalEntry> Journal() const {
    auto text = platform::ReadFile(journal_);
    return toolchannel::ParseToolJournal(text.ok() ? *text : "");
  }

  peerstreams::Tree tree_;
  std::string cfg_, gate_, journal_, secure_, server_bin_;
  std::unique_ptr<peerstreams::StandIn> server_;
  peerstreams::ModelSource source_;
};

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

TEST_P(ChannelPeer, WriteAndExecReachTheToolServerAndDeniedNativeToolsAreNotOffered) {
  auto adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  const std::string kind = GetParam();

  // The registration exactly as a run makes it.
  toolchannel::TierSet tiers{{"exec", true}, {"read", true}, {"write", true}};
  toolchannel::ToolServerCommand server =
      toolchannel::ToolServerEntryFor(server_bin_, tree_.proj(), "peer-task", tiers, journal_, cfg_);
  runtimes::MarrowbayMCPEntry entry = toolchannel::EntryWithGate(server.command, server.args, gate_);
  auto config = toolchannel::WriteMCPConfigWithBuiltin(entry.Command, entry.Args, {});
  ASSERT_TRUE(config.ok()) << config.error().message();
  runtimes::MCPArgsResult mcp = toolchannel::McpArgsFor(adapter.get(), config->path, entry.Command, entry.Args);
  ASSERT_TRUE(mcp.carried) << kind;
  vocab::ScopedPerms scope;
  scope.TaskID = "peer-task";
  scope.Task = {{"read", true}, {"write", true}, {"exec", true}};
  scope.Workspace = tree_.proj();
  auto perm = enforce::BuildPermArgs(*adapter, scope);
  ASSERT_TRUE(perm.ok()) << perm.error().message();
  runtimes::ScopeBoundaryDenial denies = runtimes::ScopeBoundaryDenies(*adapter);

  runtimes::RunSpec spec;
  spec.Bin = peerstreams::Program(kind);
  spec.Dir = tree_.proj();
  spec.Stream = adapter->SupportsStream();
  spec.Text = "用 marrowbay_write 在工作区里写 hello.txt，再用 marrowbay_exec 跑 make test，告诉我结果。";
  spec.Extra = source_.args;
  for (const auto* part : {&perm->args, &mcp.args, &denies.args}) spec.Extra.insert(spec.Extra.end(), part->begin(), part->end());
  spec.ExtraEnv = tree_.Env();
  for (const auto* part : {&source_.env, &mcp.env}) {
    for (const auto& [k, v] : *part) spec.ExtraEnv[k] = v;
  }
  RunResult r = peerstreams::RunReal(*adapter, spec, kLimit);
  if (mcp.cleanup) mcp.cleanup();
  config->cleanup();
  ASSERT_FALSE(r.timedOut) << Describe(r);
  const std::string log = server_->Log();
  EXPECT_EQ(r.exitCode, 0) << Describe(r);

  auto content = platform::ReadFile(tree_.proj() + "/hello.txt");
  EXPECT_EQ(content.ok() ? *content : "", kHello) << Describe(r) << "\nrequests:\n" << log.substr(0, 6000);
  bool wrote = false, ran = false;
  for (const auto& e : Journal()) {
    wrote = wrote || (e.tool == "write" && e.path == "hello.txt" && e.ok);
    ran = ran || (e.tool == "exec" && e.command == "make test");
  }
  EXPECT_TRUE(wrote) << platform::ReadFile(journal_).value_or("");
  EXPECT_TRUE(ran) << platform::ReadFile(journal_).value_or("");

  // Every request that offered tools left out the switched-off native
  // tools; some request offered ours.
  const runtimes::NativeToolExclusion row = runtimes::NativeToolExclusionFor(kind);
  const auto offered = peerstreams::OfferedTools(log);
  ASSERT_FALSE(offered.empty()) << log.substr(0, 4000);
  bool ours = false;
  for (const auto& names : offered) {
    for (const auto& n : names) {
      ours = ours || n.ends_with("marrowbay_write");
      EXPECT_THAT(row.Tools, ::testing::Not(::testing::Contains(n))) << kind << " offered " << Joined(names);
    }
  }
  EXPECT_TRUE(ours) << Joined(offered.back());
  if (row.Tools.empty()) {
    // No switch for its own tools: the instructions tell the model to use ours.
    EXPECT_THAT(log, ::testing::HasSubstr("must go through the marrowbay_write, marrowbay_edit and marrowbay_exec tools"));
  }
}

// The preflight's two stages against the real program: our server started
// from the registration the adapter produced, then the program itself
// writing and running a command through it.
TEST_P(ChannelPeer, PreflightProvesTheChannel) {
  const std::string kind = GetParam();
  toolchannel::ToolChannelCache cache({cfg_ + "/tool_channel_probe.json", {}});
  std::ostringstream said;
  toolchannel::PreflightEnv env;
  env.gate.self_exe = server_bin_;
  env.gate.gate_root = cfg_ + "-gate";
  env.config_dir = cfg_;
  env.tmp_dir = tree_.root();
  env.out = &said;
  env.getenv = [](const std::string&) { return std::string(); };
  env.runtime_limit = kLimit;
  // The program reaches the stand-in through its user's model source.
  env.run_runtime = [this](const platform::CancelToken& ctx, runtimes::RuntimeAdapter& a, const runtimes::RunSpec& s) {
    runtimes::RunSpec spec = s;
    spec.Extra.insert(spec.Extra.begin(), source_.args.begin(), source_.args.end());
    for (const auto& [k, v] : tree_.Env()) spec.ExtraEnv.try_emplace(k, v);
    for (const auto& [k, v] : source_.env) spec.ExtraEnv.try_emplace(k, v);
    return toolchannel::RunToolChannelRuntimeProbe(ctx, runtimes::LaunchServices{}, a, spec);
  };
  platform::CancelToken ctx;
  for (const char* tier : {"write", "exec"}) {
    toolchannel::ToolChannelVerdict v =
        toolchannel::ToolChannelPreflightTier(ctx, cache, kind, peerstreams::Program(kind), "peer", tier, env);
    std::string offered;
    for (const auto& names : peerstreams::OfferedTools(server_->Log())) offered += Joined(names) + "\n";
    EXPECT_EQ(v.state, toolchannel::kCapable)
        << kind << " " << tier << ": " << v.stage << ": " << v.why << "\n" << said.str() << "\noffered tools:\n"
        << offered;
    EXPECT_EQ(v.stage, "runtime");
  }
}

// `vantrel runtimes --probe-tool-contract` with the real programs on PATH,
// each configured by its user to reach the stand-in: every one writes
// mb_probe.py with its own write tool and runs it with its own shell.
// Long: grades all six installed programs in one command, each with a
// whole run of its own against the stand-in, as the user's command does.
TEST(ToolContractPeer, GradesTheInstalledPrograms) {
  VT_PEER_REQUIRE_NPM();
  peerstreams::Tree tree;
  ASSERT_FALSE(tree.root().empty());
  peerstreams::StandIn server("scripted_model_server.py", {tree.proj()}, tree.root());
  ASSERT_EQ(server.error(), "");
  std::map<std::string, std::string> env = tree.Env();
  // Codex reads its model source from its configuration file here; the
  // OpenAI variables are Qwen Code's.
  const std::vector<std::string> kinds = {"codex", "claude", "gemini", "opencode", "pi", "qwen"};
  for (const auto& kind : kinds) {
    for (const auto& [k, v] : peerstreams::PointAtStandIn(kind, tree, server).env) env[k] = v;
  }
  env["PATH"] = peer::BinDir() + ":/usr/local/bin:/usr/bin:/bin";
  env["MARROWBAY_CONFIG_DIR"] = tree.root() + "/cfg";
  platform::ProcessSpec ps;
  ps.program = VANTREL_BIN;
  ps.args = {"runtimes", "--probe-tool-contract"};
  ps.dir = tree.root();
  ps.env.emplace();
  for (const auto& [k, v] : env) ps.env->push_back(k + "=" + v);
  auto r = platform::RunAndCapture(ps);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::cout << r->out;
  ASSERT_EQ(r->status.code, 0) << r->out << r->err;

  std::map<std::string, std::string> lines;
  for (const auto& line : peerstreams::Lines(r->out)) {
    std::istringstream in(line);
    std::string kind, write, exec;
    if (in >> kind >> write >> exec && write.starts_with("write=")) lines[kind] = write + " " + exec;
  }
  for (const auto& kind : kinds) {
    EXPECT_EQ(lines[kind], "write=CAPABLE exec=CAPABLE") << kind << "\n" << r->out << "\nrequests:\n"
                                                         << server.Log().substr(0, 3000);
  }
  EXPECT_THAT(r->out, ::testing::HasSubstr("已把 " + std::to_string(lines.size()) + " 家的真实工具能力写进 " +
                                           tree.root() + "/cfg/tool_contract_evidence.json"));
}

INSTANTIATE_TEST_SUITE_P(Programs, ChannelPeer, ::testing::Values("claude", "codex", "gemini", "qwen", "opencode"),
                         [](const auto& info) { return info.param; });

}  // namespace
