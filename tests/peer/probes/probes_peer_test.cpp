// Lookup, version probe and permission-grammar probe against the real
// coding-agent programs installed from npm (see tests/peer/npm-cache.sh).
//
// The programs run offline: the test process moves itself into a network
// namespace of its own when the system lets it, and its children get a
// fresh environment whose home, XDG and program config folders all lie in
// a temporary folder. No key of any kind is set; nothing here reaches a
// model (version commands and --help only).

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "command_lines.h"
#include "peer_env.h"
#include "platform/cancel.h"
#include "platform/file.h"
#include "platform/offline.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/std_streams.h"
#include "runtimes/adapter.h"
#include "runtimes/child_env.h"
#include "runtimes/grammar_probe.h"
#include "runtimes/lookup.h"
#include "runtimes/registry.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------- the sandbox

// The temporary root of the run, the PATH the programs are found on and
// whether the process could leave the host's network.
struct Sandbox {
  std::string root;
  std::string pathList;
  std::string netNote;
};
Sandbox& Box() {
  static Sandbox s;
  return s;
}

// A network namespace holds only a loopback device that is down, so no
// program can reach the network.
std::string LeaveNetwork() {
  if (auto err = platform::LeaveNetwork(); !err.ok()) {
    return err.message() + "; relying on the offline settings of the programs";
  }
  return "";
}

class OfflineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!peer::NotReadyReason().empty()) return;  // every test skips
    Sandbox& box = Box();
    auto made = platform::MakeTempDir(fs::temp_directory_path().string(), "vt-peer-probes-");
    if (!made.ok()) return;
    box.root = *made;
    const std::string home = box.root + "/home";
    for (const char* sub : {"/home/.config", "/home/.local/share", "/home/.cache", "/home/.local/state", "/run",
                            "/cfg", "/work"}) {
      fs::create_directories(box.root + sub);
    }
    fs::permissions(box.root + "/run", fs::perms::owner_all);

    // The launchers start with "#!/usr/bin/env node": node's own folder
    // goes on PATH after the programs.
    const char* hostPath = std::getenv("PATH");
    auto node = platform::LookPath("node", hostPath ? hostPath : "/usr/local/bin:/usr/bin:/bin", platform::HostOs());
    std::string nodeDir = node.ok() ? fs::path(*node).parent_path().string() : "/usr/bin";
    box.pathList = peer::BinDir() + ":" + nodeDir;

    const std::string cache = peer::CacheDir();
    (void)platform::ClearEnvBeforeThreads();
    const std::vector<std::pair<const char*, std::string>> env = {
        {"VT_PEER_NPM", cache},
        {"PATH", box.pathList + ":/usr/bin:/bin"},
        {"HOME", home},
        {"USERPROFILE", home},
        {"XDG_CONFIG_HOME", home + "/.config"},
        {"XDG_DATA_HOME", home + "/.local/share"},
        {"XDG_CACHE_HOME", home + "/.cache"},
        {"XDG_STATE_HOME", home + "/.local/state"},
        {"XDG_RUNTIME_DIR", box.root + "/run"},
        {"LANG", "C.UTF-8"},
        {"CLAUDE_CONFIG_DIR", home + "/.claude"},
        {"CODEX_HOME", home + "/.codex"},
        {"PI_CODING_AGENT_DIR", home + "/.pi/agent"},
        // Claude Code accepts its permission-bypass switch as root only
        // inside a declared sandbox.
        {"IS_SANDBOX", "1"},
        // Offline settings, in case the network namespace was refused.
        {"DISABLE_AUTOUPDATER", "1"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"PI_OFFLINE", "1"},
        {"NO_UPDATE_NOTIFIER", "1"},
        {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
        {"CI", "1"},
    };
    for (const auto& [name, value] : env) (void)platform::SetEnvBeforeThreads(name, value);
    fs::create_directories(home + "/.codex");

    box.netNote = LeaveNetwork();
    if (!box.netNote.empty()) std::cerr << "note: " << box.netNote << "\n";
  }
  void TearDown() override {
    if (Box().root.empty()) return;
    std::error_code ec;
    fs::remove_all(Box().root, ec);
  }
};

const auto* const kOffline = ::testing::AddGlobalTestEnvironment(new OfflineEnvironment);

// ---------------------------------------------------------------- help text

using probes::HelpFlags;
using probes::Joined;
using probes::PermissionVariants;

// ---------------------------------------------------------------- the table

struct Row {
  std::string kind;     // registry kind
  std::string package;  // npm package
  std::string bin;      // launcher npm puts on PATH, and the registry's probe name
  std::string grammar;  // expected permission grammar; empty: none known
  std::vector<std::string> helpSub;  // subcommand whose help lists the run's options
  // Whether "<unknown option> --help" fails. Most programs print help
  // before they check the options, and then the grammar probe cannot see
  // a renamed flag; the help listing below is the check that can.
  bool rejectsUnknownFlag;
  // A permission option with a value no version takes, and whether
  // "<it> --help" fails (the option's values are checked before help).
  std::vector<std::string> badValue;
  bool rejectsBadValue;
  // The launcher is a script for node ("#!/usr/bin/env node"), not a
  // program of its own, and cannot start where node is not on PATH.
  bool nodeScript;
};

const std::vector<Row> kRows = {
    {"claude", "@anthropic-ai/claude-code", "claude", "claude/allow-deny-tools@2.x", {}, false,
     {"--permission-mode", "vt-bogus"}, true, false},
    {"codex", "@openai/codex", "codex", "codex/sandbox-mode+approval-policy@0.x", {"exec"}, true,
     {"--sandbox", "vt-bogus"}, true, true},
    {"gemini", "@google/gemini-cli", "gemini", "gemini/approval-mode@0.x", {}, false,
     {"--approval-mode", "vt-bogus"}, false, true},
    {"qwen", "@qwen-code/qwen-code", "qwen", "qwen/approval-mode-combined@0.x", {}, false,
     {"--approval-mode", "vt-bogus"}, false, true},
    {"opencode", "opencode-ai", "opencode", "", {"run"}, false, {"--agent", "vt-bogus"}, false, false},
    {"pi", "@earendil-works/pi-coding-agent", "pi", "", {}, false, {"--tools", "vt-bogus"}, false, true},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.kind; }

std::string PackageVersionNote(const Row& row) { return row.package + "@" + peer::PackageVersion(row.package); }

std::unique_ptr<runtimes::RuntimeAdapter> AdapterOf(const std::string& kind) {
  auto d = runtimes::LookupDescriptorByKind(kind);
  if (!d) return nullptr;
  auto a = d->New();
  if (!a.ok()) return nullptr;
  return std::move(a).value();
}

class PeerProbe : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    VT_PEER_REQUIRE_NPM();
    ASSERT_FALSE(Box().root.empty()) << "the temporary sandbox could not be made";
    adapter_ = AdapterOf(GetParam().kind);
    ASSERT_NE(adapter_, nullptr) << "no adapter for " << GetParam().kind;
    expectedPath_ = (fs::path(peer::BinDir()) / GetParam().bin).lexically_normal().string();
  }
  std::string McpConfig() const { return Box().root + "/cfg/mcp.json"; }
  std::string CachePath() const { return Box().root + "/cfg/" + GetParam().kind + "/grammar_probe.json"; }

  std::unique_ptr<runtimes::RuntimeAdapter> adapter_;
  std::string expectedPath_;
  platform::CancelToken ctx_;
};

TEST_P(PeerProbe, LookupFindsTheInstalledLauncher) {
  const Row& row = GetParam();
  auto desc = runtimes::LookupDescriptorByKind(row.kind);
  ASSERT_TRUE(desc);
  EXPECT_EQ(runtimes::ProbeBinOf(*desc), row.bin);

  auto path = runtimes::DetectRuntimeIn(row.bin, Box().pathList, platform::HostOs());
  ASSERT_TRUE(path.ok()) << path.error().message();
  // The launcher's own name is kept (npm's links point at claude.exe,
  // cli.js and the like, which name no Runtime).
  EXPECT_EQ(*path, expectedPath_);
  auto byBin = runtimes::LookupDescriptorByBin(*path);
  ASSERT_TRUE(byBin) << *path;
  EXPECT_EQ(byBin->Kind, row.kind);

  auto viaEnv = runtimes::DetectRuntime(row.bin);
  ASSERT_TRUE(viaEnv.ok()) << viaEnv.error().message();
  EXPECT_EQ(*viaEnv, expectedPath_);
}

TEST_P(PeerProbe, VersionProbeReadsThePackageVersion) {
  const Row& row = GetParam();
  const std::string want = peer::PackageVersion(row.package);
  ASSERT_FALSE(want.empty()) << "the npm cache names no version for " << row.package;

  runtimes::RuntimeHealth h = runtimes::ProbeRuntime(ctx_, *adapter_, row.bin, runtimes::ProbeWrap::Unconfined());
  EXPECT_TRUE(h.Installed);
  EXPECT_EQ(h.Path, expectedPath_);
  EXPECT_EQ(h.Adapter, adapter_->Name());
  EXPECT_EQ(h.Err, "") << "raw: " << h.RawVersion;
  EXPECT_TRUE(h.Healthy);
  EXPECT_EQ(h.Version, want) << "raw: " << h.RawVersion;
  EXPECT_THAT(h.RawVersion, HasSubstr(want));
  std::cout << row.kind << " " << want << ": version probe " << h.ElapsedMS << " ms (limit "
            << std::chrono::milliseconds(runtimes::kVersionProbeLimit).count() << " ms)\n";
  RecordProperty("version_probe_ms", std::to_string(h.ElapsedMS));
}

// Without node on PATH a node launcher is still found, but its version
// command fails with env's complaint, which the probe keeps as the raw
// output; a launcher that is a program of its own stays healthy.
TEST_P(PeerProbe, VersionProbeWithoutNodeOnPath) {
  const Row& row = GetParam();
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  (void)platform::SetEnvBeforeThreads("PATH", peer::BinDir());
  runtimes::RuntimeHealth h = runtimes::ProbeRuntime(ctx_, *adapter_, row.bin, runtimes::ProbeWrap::Unconfined());
  (void)platform::SetEnvBeforeThreads("PATH", saved);

  EXPECT_TRUE(h.Installed);
  EXPECT_EQ(h.Path, expectedPath_);
  EXPECT_EQ(h.Healthy, !row.nodeScript) << h.Err << " / raw: " << h.RawVersion;
  if (row.nodeScript) {
    EXPECT_EQ(h.Version, "");
    EXPECT_THAT(h.RawVersion, HasSubstr("node"));
    EXPECT_EQ(h.Err, "版本命令跑通了但解析不出版本号（原始输出见 raw_version）");
  } else {
    EXPECT_EQ(h.Version, peer::PackageVersion(row.package));
  }
}

TEST_P(PeerProbe, GrammarProbeAcceptsOurPermissionArgumentsAndCachesTheVerdict) {
  const Row& row = GetParam();
  auto h = runtimes::ProbeRuntime(ctx_, *adapter_, row.bin, runtimes::ProbeWrap::Unconfined());
  ASSERT_TRUE(h.Healthy) << h.Err;
  const std::string cache = CachePath();
  runtimes::GrammarProbeOptions opts{cache, std::chrono::seconds(60), runtimes::ProbeWrap::Unconfined()};

  int probed = 0;
  for (const auto& args : PermissionVariants(*adapter_, McpConfig())) {
    SCOPED_TRACE(row.kind + " " + Joined(args));
    const auto t0 = std::chrono::steady_clock::now();
    runtimes::GrammarProbe g = runtimes::ProbeRuntimeGrammar(ctx_, row.kind, h.Path, h.Version, args, opts);
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(g.Grammar, row.grammar);
    EXPECT_TRUE(g.OK) << g.Why;
    EXPECT_FALSE(g.SpawnFailed);
    if (args.empty()) {
      EXPECT_EQ(g.Why, "没有权限参数要探（这一家原生一格都不表达）");
      continue;
    }
    ++probed;
    std::cout << row.kind << " " << Joined(args) << " --help: " << (g.OK ? "accepted" : g.Why) << "\n";
    EXPECT_EQ(g.Why, "");
    auto stored = runtimes::LoadGrammarProbeAt(cache, row.kind, h.Version, g.ArgvHash);
    ASSERT_TRUE(stored) << "the accepted verdict was not cached";
    EXPECT_TRUE(stored->OK);

    // A second call answers from the cache: it starts no process, so even
    // a program path that does not exist gets the stored verdict.
    runtimes::GrammarProbe again =
        runtimes::ProbeRuntimeGrammar(ctx_, row.kind, Box().root + "/no-such-program", h.Version, args, opts);
    const auto t2 = std::chrono::steady_clock::now();
    EXPECT_TRUE(again.OK) << again.Why;
    EXPECT_FALSE(again.SpawnFailed);
    EXPECT_EQ(again.At, g.At);
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0; };
    std::cout << row.kind << " grammar probe: " << ms(t1 - t0) << " ms with the program, " << ms(t2 - t1)
              << " ms from the cache\n";
  }
  EXPECT_GT(probed, 0) << "no permission arguments of " << row.kind << " reached the program";
}

// What the grammar probe can see of a program: an option it does not know,
// and a value its permission option does not take. The programs that print
// help before they check their options accept both; for them only the help
// listing below guards against a renamed option.
TEST_P(PeerProbe, GrammarProbeSeesRejectionsOnlyWhereTheProgramChecksBeforeHelp) {
  const Row& row = GetParam();
  const std::string cache = CachePath();
  const struct {
    std::vector<std::string> args;
    bool rejected;
  } controls[] = {{{"--vt-no-such-option"}, row.rejectsUnknownFlag}, {row.badValue, row.rejectsBadValue}};
  for (const auto& c : controls) {
    SCOPED_TRACE(row.kind + " " + Joined(c.args));
    runtimes::GrammarProbe g =
        runtimes::ProbeRuntimeGrammar(ctx_, row.kind, expectedPath_, "peer-control", c.args,
                                      {cache, std::chrono::seconds(60), runtimes::ProbeWrap::Unconfined()});
    EXPECT_FALSE(g.SpawnFailed) << g.Why;
    EXPECT_EQ(g.OK, !c.rejected) << g.Why;
    std::cout << row.kind << " " << Joined(c.args) << " --help: " << (g.OK ? "accepted" : g.Why) << "\n";
    if (!g.OK) {
      // The programs' own wording carries none of the known rejection
      // phrases: the verdict is reported with the exit and the last line,
      // and not cached.
      EXPECT_THAT(g.Why, StartsWith("这一版不认我们下发的权限参数（exit "));
      EXPECT_FALSE(runtimes::LoadGrammarProbeAt(cache, row.kind, "peer-control", g.ArgvHash));
    }
  }
}

TEST_P(PeerProbe, RunCommandLinesUseOnlyOptionsTheHelpLists) {
  const Row& row = GetParam();
  std::vector<std::string> helpArgs = row.helpSub;
  helpArgs.push_back("--help");
  runtimes::ProbeRun help = runtimes::RunProbeCommand(ctx_, runtimes::ProbeWrap::Unconfined(), expectedPath_, helpArgs, std::chrono::seconds(60));
  ASSERT_EQ(help.startError, "");
  ASSERT_EQ(help.exitCode, 0) << help.output;
  const std::set<std::string> listed = HelpFlags(help.output);
  ASSERT_TRUE(listed.count("--help")) << "help page not read:\n" << help.output;

  // Owned options are only taken out of the user's extra arguments, so an
  // old name there does no harm; they are listed for the reader.
  std::vector<std::string> ownedUnlisted;
  for (const auto& [flag, takesValue] : adapter_->Owned().flags) {
    if (!listed.count(flag)) ownedUnlisted.push_back(flag);
  }
  if (!ownedUnlisted.empty()) std::cout << row.kind << " owned options the help does not list: " << Joined(ownedUnlisted) << "\n";

  // The options of the kind's permission grammar are still options.
  if (auto grammar = runtimes::GrammarFor(row.kind)) {
    for (const auto& key : grammar->ArgKeys) {
      if (key.rfind("-", 0) == 0) {
        EXPECT_TRUE(listed.count(key)) << PackageVersionNote(row) << " lost " << key;
      }
    }
  }

  const auto lines = probes::RunCommandLines(*adapter_, expectedPath_, Box().root + "/work", McpConfig());
  ASSERT_FALSE(lines.empty());
  std::cout << row.kind << " run: " << Joined(lines.front()) << "\n";
  for (const auto& args : lines) {
    EXPECT_EQ(probes::UnlistedOptions(args, row.helpSub, listed), std::vector<std::string>{})
        << PackageVersionNote(row) << ": options missing from `" << row.bin << " " << Joined(helpArgs)
        << "`; command line: " << Joined(args);
  }
}

// The grammar probe passes Claude Code's bypass switch as root (its help
// comes first), while a real run refuses it outside a declared sandbox; the
// adapter recognises that refusal in the program's own words. Nothing
// reaches a model: the refusal comes before any request.
TEST(PeerClaudeAsRoot, RefusesTheBypassSwitchInWordsTheAdapterKnows) {
  VT_PEER_REQUIRE_NPM();
  if (platform::CurrentUserId() != 0) GTEST_SKIP() << "only root sees this refusal";
  auto adapter = AdapterOf("claude");
  ASSERT_NE(adapter, nullptr);
  const std::string bin = peer::BinDir() + "/claude";
  platform::CancelToken ctx;

  std::vector<std::string> env;
  for (const auto& e : platform::Environ()) {
    if (e.rfind("IS_SANDBOX=", 0) != 0) env.push_back(e);
  }
  runtimes::RunSpec spec;
  spec.Bin = bin;
  spec.Dir = Box().root + "/work";
  spec.Extra = probes::RunArguments(*adapter, true, true, "");
  runtimes::PreparedCommand cmd = adapter->Command(ctx, spec);

  runtimes::ProbeRun help = runtimes::RunProbeCommand(ctx, runtimes::ProbeWrap::Unconfined(), bin, {spec.Extra.front(), "--help"}, std::chrono::seconds(60), env);
  EXPECT_EQ(help.exitCode, 0) << help.output;

  runtimes::ProbeRun run = runtimes::RunProbeCommand(ctx, runtimes::ProbeWrap::Unconfined(), bin, cmd.args, std::chrono::seconds(60), env);
  EXPECT_NE(run.exitCode, 0) << run.output;
  const auto* refusals = runtimes::As<runtimes::StructuralRefusalDeclarer>(*adapter);
  ASSERT_NE(refusals, nullptr);
  bool known = false;
  for (const auto& r : refusals->StructuralRefusals()) {
    known = known || base::ToLower(run.output).find(r.Needle) != std::string::npos;
  }
  EXPECT_TRUE(known) << run.output;
  EXPECT_NE(adapter->ExplainFailure(run.output), "") << run.output;
}

INSTANTIATE_TEST_SUITE_P(Programs, PeerProbe, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.kind; });

}  // namespace
