// The selection and permission rules against the real coding-agent
// programs from npm (see tests/peer/npm-cache.sh):
// - their answers to a model API that refuses them as rate limited or out
//   of quota (src/selection/testdata/limit_server.py) are read by our
//   failure signals, classified, and give the cooldown they should;
// - our permission arguments use only options their help lists;
// - the installed programs are startable, and a copy missing its payload
//   is recognised as not startable.
// With VT_PEER_RECORD=1 the programs' output replaces the recorded texts in
// src/selection/testdata that the unit tests read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/atomic_file.h"
#include "command_lines.h"
#include "enforce/perm_args.h"
#include "harness.h"
#include "peer_env.h"
#include "runtimes/child_env.h"
#include "runtimes/claude_adapter.h"
#include "runtimes/codex_adapter.h"
#include "runtimes/gemini_adapter.h"
#include "runtimes/grammar_probe.h"
#include "runtimes/install_checks.h"
#include "runtimes/launch.h"
#include "runtimes/lookup.h"
#include "runtimes/registry.h"
#include "selection/cooldown.h"
#include "selection/failure_signals.h"
#include "selection/readiness.h"

namespace {

namespace fs = std::filesystem;
using peerstreams::Describe;
using peerstreams::RunReal;
using peerstreams::RunResult;
using peerstreams::StandIn;
using peerstreams::Tree;
using ::testing::HasSubstr;

constexpr auto kLimit = std::chrono::seconds(150);
const std::string kLimitServer = "limit_server.py";

std::string SelectionTestdata() { return std::string(VT_PEER_SOURCE_DIR) + "/src/selection/testdata"; }

void MaybeRecord(const std::string& name, const std::string& data) {
  const char* v = std::getenv("VT_PEER_RECORD");
  if (v == nullptr || std::string(v) != "1") return;
  EXPECT_FALSE(platform::WriteFileAtomic(SelectionTestdata() + "/" + name, data, 0644));
}

std::map<std::string, std::string> With(std::map<std::string, std::string> a, const std::map<std::string, std::string>& b) {
  for (const auto& [k, v] : b) a[k] = v;
  return a;
}

// ---------------------------------------------------------------- limits

struct Outcome {
  std::string evidence;
  std::string cls;
};

class LimitPeer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VT_PEER_REQUIRE_NPM();
    ASSERT_FALSE(tree_.root().empty());
    // The refusal asks for a one-second pause: Gemini CLI retries after it.
    server_ = std::make_unique<StandIn>(kLimitServer, std::vector<std::string>{tree_.proj()}, tree_.root(),
                                        std::map<std::string, std::string>{{"VT_LIMIT_MODE", GetParam()},
                                                                           {"VT_LIMIT_RETRY", "1"}});
    ASSERT_EQ(server_->error(), "");
  }

  runtimes::RunSpec Spec(const runtimes::RuntimeAdapter& a, const char* program, bool stream) const {
    runtimes::RunSpec spec;
    spec.Bin = peerstreams::Program(program);
    spec.Dir = tree_.proj();
    spec.Stream = stream;
    spec.Text = "读一下 notes.txt。";
    spec.Extra = a.WriteModeArgs(true).args;
    spec.ExtraEnv = tree_.Env();
    return spec;
  }

  // Runs the program once; its output is recorded and read as the executor
  // reads a failed run.
  Outcome Run(runtimes::RuntimeAdapter& a, const runtimes::RunSpec& spec, const std::string& name) {
    RunResult r = RunReal(a, spec, kLimit);
    EXPECT_FALSE(r.timedOut) << Describe(r);
    EXPECT_NE(r.exitCode, 0) << Describe(r);
    return Read(r, name);
  }

  // For a program that retries for minutes whatever the provider asks: it
  // is stopped once the stand-in has refused `requests` model requests (it
  // reports each refusal before it retries), and its output so far is read.
  Outcome RunUntilRetried(runtimes::RuntimeAdapter& a, const runtimes::RunSpec& spec, const std::string& name,
                          int requests) {
    runtimes::LaunchServices svc;
    svc.print = [](const std::string&) {};
    platform::CancelToken ctx;
    auto proc = runtimes::StartRuntime(ctx, svc, a, spec, {});
    EXPECT_TRUE(proc.ok()) << (proc.ok() ? "" : proc.error().message());
    if (!proc.ok()) return {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string log = server_->Log();
      int seen = 0;
      for (size_t at = log.find("enerateContent"); at != std::string::npos; at = log.find("enerateContent", at + 1)) ++seen;
      if (seen >= requests) break;
      if (ctx.WaitFor(std::chrono::milliseconds(200))) break;
    }
    ctx.Cancel("the program retried");
    (void)(*proc)->Wait();
    RunResult r;
    r.out = (*proc)->Stdout();
    r.err = (*proc)->Stderr();
    r.exitCode = (*proc)->ExitCode();
    return Read(r, name);
  }

  Outcome Read(const RunResult& r, const std::string& name) {
    EXPECT_THAT(server_->Log(), HasSubstr("\"path\"")) << "the request reached the stand-in";
    MaybeRecord(name + "_" + GetParam() + ".out", r.out);
    MaybeRecord(name + "_" + GetParam() + ".err", r.err);
    Outcome o;
    o.evidence = selection::RuntimeEvidenceOf("Runtime 退出异常: exit status " + std::to_string(r.exitCode), r.err, r.out, false);
    o.cls = selection::ClassifyRuntimeSwitch(o.evidence);
    std::cout << name << " (" << GetParam() << "): class " << o.cls << "\n" << o.evidence.substr(0, 2000) << "\n";
    return o;
  }

  // The cooldown noted for the outcome, as the executor notes it: the quota
  // line first, else the rate-limit evidence.
  void ExpectCooldown(const Outcome& o) {
    const base::Time at = base::Time::Now();
    std::string reason;
    if (auto q = selection::IsQuotaExhausted(o.evidence)) {
      reason = *q;
    } else {
      auto rl = selection::DetectRateLimit(o.evidence);
      ASSERT_TRUE(rl.hit) << o.evidence;
      reason = rl.evidence;
    }
    selection::CooldownEnd end = selection::CooldownUntil(reason, at);
    std::cout << "cooldown: " << end.Source << " until " << base::FormatRFC3339(end.Until) << " from " << reason << "\n";
    EXPECT_TRUE(at.Before(end.Until));
    EXPECT_FALSE(at.Add(std::chrono::hours(24)).Before(end.Until));
  }

  std::string Expected() const { return GetParam() == "quota" ? "quota_exhausted" : "rate_limit"; }

  Tree tree_;
  std::unique_ptr<StandIn> server_;
};

TEST_P(LimitPeer, ClaudeCode) {
  runtimes::ClaudeAdapter a;
  runtimes::RunSpec spec = Spec(a, "claude", true);
  spec.ExtraEnv = With(spec.ExtraEnv, {{"ANTHROPIC_BASE_URL", server_->base()},
                                       {"ANTHROPIC_API_KEY", "sk-ant-peer-test-dummy"},
                                       {"ANTHROPIC_AUTH_TOKEN", ""},
                                       {"CLAUDE_CONFIG_DIR", tree_.home() + "/.claude"},
                                       {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                       {"CLAUDE_CODE_MAX_RETRIES", "0"},
                                       {"DISABLE_AUTOUPDATER", "1"},
                                       {"IS_SANDBOX", "1"}});
  Outcome o = Run(a, spec, "claude");
  EXPECT_EQ(o.cls, Expected()) << o.evidence;
  ExpectCooldown(o);
}

TEST_P(LimitPeer, Codex) {
  runtimes::CodexAdapter a;
  runtimes::RunSpec spec = Spec(a, "codex", true);
  spec.Extra.insert(spec.Extra.begin(),
                    {"-c", "model_provider=vtpeer", "-c", "model_providers.vtpeer.name=vtpeer", "-c",
                     "model_providers.vtpeer.base_url=" + server_->base() + "/v1", "-c",
                     "model_providers.vtpeer.wire_api=responses", "-c", "model_providers.vtpeer.env_key=VT_PEER_MODEL_KEY",
                     "-c", "model_providers.vtpeer.request_max_retries=0", "-c",
                     "model_providers.vtpeer.stream_max_retries=0", "-c", "model=fake-model", "-c",
                     "check_for_update_on_startup=false", "-c", "analytics.enabled=false", "-c", "features.plugins=false"});
  spec.ExtraEnv = With(spec.ExtraEnv, {{"CODEX_HOME", tree_.home() + "/.codex"},
                                       {"VT_PEER_MODEL_KEY", "peer-test-dummy"},
                                       {"OPENAI_API_KEY", ""},
                                       {"OPENAI_BASE_URL", ""}});
  ASSERT_FALSE(platform::MkdirAll(tree_.home() + "/.codex", 0700));
  Outcome o = Run(a, spec, "codex");
  EXPECT_EQ(o.cls, Expected()) << o.evidence;
  ExpectCooldown(o);
}

TEST_P(LimitPeer, GeminiCli) {
  // The key-based login, no update checks or usage statistics.
  ASSERT_FALSE(platform::MkdirAll(tree_.home() + "/.gemini", 0700));
  ASSERT_FALSE(platform::WriteFileAtomic(tree_.home() + "/.gemini/settings.json",
                                     R"({"security":{"auth":{"selectedType":"gemini-api-key"}},)"
                                     R"("privacy":{"usageStatisticsEnabled":false},)"
                                     R"("general":{"disableAutoUpdate":true,"disableUpdateNag":true}})",
                                     0600));
  runtimes::GeminiAdapter a;
  runtimes::RunSpec spec = Spec(a, "gemini", a.SupportsStream());
  spec.ExtraEnv = With(spec.ExtraEnv, {{"GOOGLE_GEMINI_BASE_URL", server_->base()},
                                       {"GEMINI_API_KEY", "peer-test-dummy"},
                                       {"GOOGLE_API_KEY", ""},
                                       {"GOOGLE_GENAI_USE_VERTEXAI", ""},
                                       {"GOOGLE_GENAI_USE_GCA", ""},
                                       {"GOOGLE_CLOUD_PROJECT", ""}});
  Outcome o = RunUntilRetried(a, spec, "gemini", 3);
  EXPECT_EQ(o.cls, Expected()) << o.evidence;
  ExpectCooldown(o);
}

INSTANTIATE_TEST_SUITE_P(Modes, LimitPeer, ::testing::Values("rate", "quota"));

// ---------------------------------------------------------------- installs

struct Program {
  std::string kind, bin, package;
  std::vector<std::string> helpSub;
};
const std::vector<Program> kPrograms = {
    {"claude", "claude", "@anthropic-ai/claude-code", {}}, {"codex", "codex", "@openai/codex", {"exec"}},
    {"gemini", "gemini", "@google/gemini-cli", {}},       {"qwen", "qwen", "@qwen-code/qwen-code", {}},
    {"opencode", "opencode", "opencode-ai", {"run"}},     {"pi", "pi", "@earendil-works/pi-coding-agent", {}},
};

class InstalledPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_PEER_REQUIRE_NPM();
  }
  Tree tree_;
  platform::CancelToken ctx_;
};

// Every installed program starts; without a login here it is startable
// but not known to be logged in.
TEST_F(InstalledPeer, ReadinessOfTheInstalledPrograms) {
  for (const auto& p : kPrograms) {
    SCOPED_TRACE(p.kind);
    auto desc = runtimes::LookupDescriptorByKind(p.kind);
    ASSERT_TRUE(desc);
    auto adapter = desc->New();
    ASSERT_TRUE(adapter.ok());
    const std::string path = peerstreams::Program(p.bin);
    EXPECT_EQ(runtimes::StaticStartupFault(path), "");
    selection::ReadinessFacts f;
    f.Health = runtimes::ProbeRuntime(ctx_, **adapter, path, runtimes::ProbeWrap::Unconfined());
    EXPECT_TRUE(f.Health.Installed) << f.Health.Err;
    EXPECT_EQ(f.Health.StartFault, "") << f.Health.RawVersion;
    runtimes::ProbeEnv env;
    env.home = tree_.home();
    env.lookup = [](std::string_view) { return runtimes::EnvLookupResult{}; };
    env.childEnv = std::vector<std::string>{"HOME=" + tree_.home(), "PATH=" + std::string(std::getenv("PATH"))};
    env.wrap = runtimes::ProbeWrap::Unconfined();
    f.Auth = runtimes::ProbeAuth(ctx_, f.Health.Path, f.Health.Installed, desc->Auth, env);
    const selection::ReadinessVerdict v = selection::RuntimeReadinessOf(f);
    std::cout << p.kind << ": " << v.State << " — " << v.Why << " / " << v.NextStep << "\n";
    EXPECT_FALSE(selection::HardUnavailable(v.State)) << v.Why;
    EXPECT_NE(v.State, "HEALTHY");
    EXPECT_NE(v.State, "AUTHENTICATED") << "no login or key exists in the test's home";
  }
}

// A copy of a real program whose bundled modules did not arrive: its
// version command dies loading them, and the probe says it cannot start.
TEST_F(InstalledPeer, CopyMissingItsModulesIsNotStartable) {
  const std::vector<std::pair<std::string, std::string>> launchers = {
      {"gemini", "@google/gemini-cli/bundle/gemini.js"}, {"pi", "@earendil-works/pi-coding-agent/dist/cli.js"}};
  for (const auto& [kind, rel] : launchers) {
    SCOPED_TRACE(kind);
    const fs::path src = fs::path(peer::CacheDir()) / "node_modules" / rel;
    const fs::path pkgRoot = fs::path(peer::CacheDir()) / "node_modules" / fs::path(rel).parent_path().parent_path();
    const fs::path copy = fs::path(tree_.root()) / "broken" / kind;
    fs::create_directories(copy / fs::path(rel).parent_path().filename());
    fs::copy_file(pkgRoot / "package.json", copy / "package.json");
    const fs::path launcher = copy / fs::path(rel).parent_path().filename() / src.filename();
    fs::copy_file(src, launcher);
    auto adapter = runtimes::NewAdapterForKind(kind);
    ASSERT_TRUE(adapter.ok());
    selection::ReadinessFacts f;
    f.Health = runtimes::ProbeRuntime(ctx_, **adapter, launcher.string(), runtimes::ProbeWrap::Unconfined());
    f.Auth.State = "ok";
    EXPECT_THAT(f.Health.StartFault, HasSubstr("Node 模块加载失败")) << f.Health.RawVersion;
    const selection::ReadinessVerdict v = selection::RuntimeReadinessOf(f);
    EXPECT_EQ(v.State, "INSTALLED_NOT_STARTABLE") << v.Why;
    EXPECT_THAT(selection::ClassifyRuntimeSwitch("Runtime 退出异常: exit status 1\n" + f.Health.RawVersion),
                "process_failure_structural");
  }
}

// Our permission arguments for every grant set use only options the
// program's own help lists.
TEST_F(InstalledPeer, PermissionArgumentsAreOptionsOfTheProgram) {
  for (const auto& p : kPrograms) {
    SCOPED_TRACE(p.kind);
    std::vector<std::string> helpArgs = p.helpSub;
    helpArgs.push_back("--help");
    runtimes::ProbeRun help =
        runtimes::RunProbeCommand(ctx_, runtimes::ProbeWrap::Unconfined(), peerstreams::Program(p.bin), helpArgs, std::chrono::minutes(3));
    ASSERT_EQ(help.exitCode, 0) << help.output;
    const auto listed = probes::HelpFlags(help.output);
    auto adapter = runtimes::NewAdapterForKind(p.kind);
    ASSERT_TRUE(adapter.ok());
    for (const vocab::GrantedTiers& g : std::vector<vocab::GrantedTiers>{
             {{"read", true}}, {{"read", true}, {"write", true}, {"exec", true}}, {{"exec", true}}}) {
      vocab::ScopedPerms scope;
      scope.Device = g;
      auto built = enforce::BuildPermArgs(**adapter, scope);
      ASSERT_TRUE(built.ok());
      for (const auto& flag : probes::CommandFlags(built->args)) {
        EXPECT_TRUE(listed.count(flag)) << p.package << "@" << peer::PackageVersion(p.package) << " lists no " << flag;
      }
    }
  }
}

}  // namespace
