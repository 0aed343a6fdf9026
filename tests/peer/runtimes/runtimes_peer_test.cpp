// `vantrel runtimes` (text and --json) against the real coding-agent
// programs installed from npm (see tests/peer/npm-cache.sh): installed ones
// with the version their package has, missing ones as not installed, and
// the login state as the environment of the run makes it (a stand-in key
// or none). Nothing here reaches a model: the programs are asked for their
// version and login state only, with a home of the test's own.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peer_env.h"
#include "tests/e2e/run_vantrel.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class RuntimesPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::MakeTempDir("/tmp", "vt-peer-runtimes-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    home_ = *made;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // `vantrel runtimes ARGS` with only the cache's programs on PATH (and
  // the system folders node lives in), a home of the test's own and the
  // extra NAME=VALUE entries.
  platform::Output Run(std::vector<std::string> args, const std::vector<std::string>& extra = {}) {
    platform::ProcessSpec spec;
    spec.program = VANTREL_BIN;
    args.insert(args.begin(), "runtimes");
    spec.args = std::move(args);
    std::vector<std::string> env = {"PATH=" + peer::BinDir() + ":/usr/local/bin:/usr/bin:/bin",
                                    "HOME=" + home_,
                                    "XDG_CONFIG_HOME=" + home_ + "/.config",
                                    "XDG_DATA_HOME=" + home_ + "/.local/share",
                                    "XDG_STATE_HOME=" + home_ + "/.local/state",
                                    "XDG_CACHE_HOME=" + home_ + "/.cache",
                                    "LANG=C.UTF-8",
                                    "DISABLE_AUTOUPDATER=1",
                                    "NO_UPDATE_NOTIFIER=1"};
    env.insert(env.end(), extra.begin(), extra.end());
    spec.env = e2e::WithSanitizerEnv(std::move(env));
    spec.dir = home_;
    auto r = platform::RunAndCapture(spec);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return {};
    EXPECT_TRUE(r->status.ok()) << r->err;
    return *r;
  }

  std::map<std::string, nlohmann::json> ByKind(const std::string& out) {
    std::map<std::string, nlohmann::json> m;
    auto doc = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << out;
    if (doc.is_discarded()) return m;
    for (const auto& e : doc["runtimes"]) m[e["kind"].get<std::string>()] = e;
    return m;
  }

  std::string home_;
};

// The programs of the cache, by kind, with their npm package.
const std::vector<std::pair<std::string, std::string>> kInstalled = {
    {"claude", "@anthropic-ai/claude-code"}, {"codex", "@openai/codex"},   {"gemini", "@google/gemini-cli"},
    {"qwen", "@qwen-code/qwen-code"},        {"opencode", "opencode-ai"}, {"pi", "@earendil-works/pi-coding-agent"},
};

TEST_F(RuntimesPeer, InstalledVersionsMissingProgramsAndLoginState) {
  VT_PEER_REQUIRE_NPM();
  auto byKind = ByKind(Run({"--json"}).out);
  ASSERT_FALSE(byKind.empty());
  for (const auto& [kind, package] : kInstalled) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(byKind.contains(kind));
    const auto& e = byKind[kind];
    EXPECT_EQ(e["health"]["installed"], true) << e.dump();
    EXPECT_THAT(e["health"].value("path", std::string()), HasSubstr(peer::CacheDir())) << "found in the cache";
    const std::string version = peer::PackageVersion(package);
    ASSERT_FALSE(version.empty()) << "the cache's ready mark names " << package;
    EXPECT_NE(e["usability"], "not_installed");
    // A program whose version command outlives the probe's 5 seconds (a
    // loaded machine) is reported as such; any version read must be its own.
    if (e["health"].value("error", std::string()).find("5 秒内没有结束") != std::string::npos) continue;
    EXPECT_THAT(e["health"].value("version", std::string()), HasSubstr(version)) << e["health"].dump();
  }
  // Kinds whose programs the cache does not hold.
  for (const std::string kind : {"kimi", "mimo", "codebuddy"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(byKind[kind]["health"]["installed"], false);
    EXPECT_EQ(byKind[kind]["usability"], "not_installed");
    EXPECT_EQ(byKind[kind]["auth"]["state"], "not_applicable");
  }
  // No key and a fresh home: nobody counts as logged in.
  for (const std::string kind : {"claude", "codex", "gemini"}) {
    SCOPED_TRACE(kind);
    EXPECT_NE(byKind[kind]["auth"]["state"], "ok") << byKind[kind]["auth"].dump();
    EXPECT_NE(byKind[kind]["usability"], "ready");
  }

  // A stand-in key in the environment of the run logs claude and codex in
  // (the key is looked at, never read out or used).
  auto keyed = ByKind(Run({"--json"}, {"ANTHROPIC_API_KEY=sk-ant-peer-stand-in", "OPENAI_API_KEY=sk-peer-stand-in"}).out);
  for (const auto& [kind, name] : std::vector<std::pair<std::string, std::string>>{{"claude", "ANTHROPIC_API_KEY"},
                                                                                   {"codex", "OPENAI_API_KEY"}}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(keyed[kind]["auth"]["state"], "ok") << keyed[kind]["auth"].dump();
    EXPECT_THAT(keyed[kind]["auth"]["source"].get<std::string>(), HasSubstr(name));
    EXPECT_THAT(keyed[kind].dump(), ::testing::Not(HasSubstr("stand-in"))) << "the key's value is never shown";
  }
  EXPECT_NE(keyed["gemini"]["auth"]["state"], "ok") << "a key of another provider does not log gemini in";
}

// Whether each real program can carry the built-in tool server is the
// tool channel's own check, in the readiness verdict and in the parity
// table: Claude Code and Codex take it on their command line.
TEST_F(RuntimesPeer, TheToolChannelCheckJudgesTheRealPrograms) {
  VT_PEER_REQUIRE_NPM();
  auto keyed =
      ByKind(Run({"--json"}, {"ANTHROPIC_API_KEY=sk-ant-peer-stand-in", "OPENAI_API_KEY=sk-peer-stand-in"}).out);
  for (const std::string kind : {"claude", "codex"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(keyed.contains(kind));
    const auto& readiness = keyed[kind]["readiness"];
    EXPECT_EQ(readiness.value("state", std::string()), "AUTHENTICATED") << readiness.dump();
    EXPECT_THAT(readiness.value("why", std::string()), ::testing::Not(HasSubstr("接不了内建 Tool Server")));
  }
  auto table = nlohmann::json::parse(Run({"--parity", "--json"}).out, nullptr, false);
  ASSERT_TRUE(table.is_array()) << table.dump();
  std::map<std::string, bool> channel;
  for (const auto& row : table) channel[row.value("kind", std::string())] = row.value("tool_channel", false);
  for (const std::string kind : {"claude", "codex"}) {
    EXPECT_TRUE(channel[kind]) << kind << " carries the tool server\n" << table.dump();
  }
}

TEST_F(RuntimesPeer, TextReportNamesEachProgramWithItsVersion) {
  VT_PEER_REQUIRE_NPM();
  const std::string text = Run({}).out;
  EXPECT_THAT(text, HasSubstr("这台机器上的 Runtime（"));
  // The versions the programs answered with (within the probe's limit).
  auto byKind = ByKind(Run({"--json"}).out);
  int read = 0;
  for (const auto& [kind, package] : kInstalled) {
    const std::string version = byKind[kind]["health"].value("version", std::string());
    if (version.empty()) continue;
    ++read;
    EXPECT_THAT(text, HasSubstr(version)) << kind;
  }
  EXPECT_GT(read, 0) << "no program answered its version command in time";
  EXPECT_THAT(text, HasSubstr("kimi"));
}

}  // namespace
