// The fakes against the adapters: each adapter builds the command line of a
// turn, the fake of its program runs it, and the adapter reads the answer,
// session id, progress, version and failure texts back.

#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/cancel.h"
#include "runtimes/adapter.h"
#include "tests/fakes/runtimes/fake_run.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Drives each fake program through the real adapter for it, so that a change in either one's
// command line or output format shows up as a failed test. RunTurn does the round trip: the
// adapter builds the command, the fake runs to its end, and a streaming adapter is then fed the
// output line by line. The adapter stays in the returned Turn because parsing, usage and failure
// texts are asked of that same instance afterwards. Programs that only get a generic adapter are
// skipped where an answer or explanation is expected.
const std::vector<std::string> kPrograms = {"claude", "codex", "gemini", "agy", "qwen", "opencode",
                                            "kimi",   "mimo",  "pi",     "omp", "codebuddy", "cbc"};

const char* kAnswer = "答复：已修好";
const char* kSession = "s-77";

struct Turn {
  fakert::Result result;
  std::unique_ptr<runtimes::RuntimeAdapter> adapter;
  std::vector<runtimes::ProgressItem> progress;
};

// One turn of `program` as its adapter would start it.
Turn RunTurn(const std::string& program, const fakert::Env& scenarioEnv, const std::string& resume = "") {
  Turn t;
  t.adapter = runtimes::AdapterFor(fakert::Path(program), "");
  runtimes::RunSpec spec;
  spec.Bin = fakert::Path(program);
  spec.Dir = fs::temp_directory_path().string();
  spec.Text = "fix the bug";
  spec.Resume = resume;
  spec.Stream = t.adapter->SupportsStream();
  platform::CancelToken cancel;
  runtimes::PreparedCommand cmd = t.adapter->Command(cancel, spec);

  fakert::Env env = scenarioEnv;
  if (cmd.env) {
    for (const auto& kv : *cmd.env) {
      auto eq = kv.find('=');
      // VT_FAKE_* entries from the adapter's environment are dropped and emplace keeps an existing
      // key, so the test's scenario values win over the adapter's. The split is at the first '=',
      // so "A=b=c" gives A the value "b=c".
      if (kv.rfind("VT_FAKE_", 0) != 0 && eq != std::string::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
  }
  const auto* stdinCap = runtimes::As<runtimes::PromptStdinCapable>(*t.adapter);
  bool onStdin = stdinCap != nullptr && stdinCap->PromptOnStdin();
  // The prompt is piped in only for adapters that say they use standard input; for the others it
  // is already in the arguments and the pipe is closed empty.
  t.result = fakert::Finish(fakert::Start(cmd.program, cmd.args, env, spec.Dir), onStdin ? spec.Text : "");

  if (spec.Stream) {
    std::istringstream lines(t.result.out);
    // An adapter that can draw several items from one line is asked through ProgressAll instead of
    // Progress, so no line is counted twice.
    auto* multi = runtimes::As<runtimes::MultiProgressCapable>(*t.adapter);
    for (std::string line; std::getline(lines, line);) {
      if (multi != nullptr) {
        for (auto& item : multi->ProgressAll(line)) {
          if (!item.action.empty()) t.progress.push_back(item);
        }
      } else {
        auto item = t.adapter->Progress(line);
        if (!item.action.empty()) t.progress.push_back(item);
      }
    }
  }
  return t;
}

bool IsGeneric(const runtimes::RuntimeAdapter& a) { return a.Name().rfind("generic", 0) == 0; }

TEST(FakeRuntimesWithAdapters, TurnAnswerSessionAndProgressReadBack) {
  std::vector<std::string> generic;
  for (const auto& program : kPrograms) {
    SCOPED_TRACE(program);
    Turn t = RunTurn(program, {{"VT_FAKE_ANSWER", kAnswer}, {"VT_FAKE_SESSION", kSession}});
    // Checked before the exit code and the answer, because a generic adapter is not expected to
    // understand this program's format; the name is printed at the end instead.
    if (IsGeneric(*t.adapter)) {
      generic.push_back(program);
      continue;
    }
    ASSERT_EQ(t.result.code, 0) << t.result.err;
    runtimes::ParsedAnswer parsed = t.adapter->Parse(t.result.out);
    EXPECT_EQ(parsed.answer, kAnswer);
    if (t.adapter->SupportsResume()) {
      EXPECT_EQ(parsed.sessionID, kSession);
    }
    if (t.adapter->SupportsStream()) {
      EXPECT_FALSE(t.progress.empty()) << t.result.out;
    }

    // A resumed turn reads back the session it resumed.
    if (t.adapter->SupportsResume()) {
      // The fake is offered the session "unused", so reading back "prev-1" proves that the resume
      // argument reached it and took precedence.
      Turn again = RunTurn(program, {{"VT_FAKE_SESSION", "unused"}}, "prev-1");
      ASSERT_EQ(again.result.code, 0) << again.result.err;
      EXPECT_EQ(again.adapter->Parse(again.result.out).sessionID, "prev-1");
    }

    // The version line reads back.
    fakert::Result v = fakert::Finish(fakert::Start(fakert::Path(program), t.adapter->VersionArgs(), {}));
    // Both outputs are joined, so it does not matter on which one a program prints its version.
    EXPECT_FALSE(t.adapter->ParseVersion(v.out + v.err).empty()) << v.out;
  }
  if (!generic.empty()) {
    std::cout << "programs without an adapter of their own yet:";
    for (const auto& p : generic) std::cout << " " << p;
    std::cout << "\n";
  }
}

TEST(FakeRuntimesWithAdapters, ClaudeStreamUsageAndTestOutcome) {
  Turn t = RunTurn("claude", {});
  ASSERT_EQ(t.result.code, 0);
  auto* usage = runtimes::As<runtimes::UsageCapable>(*t.adapter);
  ASSERT_NE(usage, nullptr);
  // Parse is not called in this test, so these counts come from the stream lines that RunTurn fed
  // to the adapter.
  EXPECT_EQ(usage->Usage().Tokens.In, 1200);
  EXPECT_EQ(usage->Usage().Tokens.CacheRead, 8000);
  EXPECT_EQ(t.adapter->ContextUsedTokens(), 8000);
  std::vector<std::string> kinds;
  for (const auto& item : t.progress) kinds.push_back(item.kind);
  // ElementsAre fixes the order and the number of items, so an extra progress line in the fake's
  // default turn breaks this test too.
  EXPECT_THAT(kinds, ::testing::ElementsAre("think", "read", "test", "test_pass", "think"));
}

// Failure texts of the fakes are the ones the adapters explain. The adapter
// reads standard error, a line feed and standard output after a failed run.
TEST(FakeRuntimesWithAdapters, FailuresAreExplained) {
  const std::map<std::string, std::string> scenario = {
      {"claude", "auth-fail"}, {"codex", "quota"},    {"gemini", "auth-fail"},
      {"agy", "waiting"},      {"qwen", "auth-fail"}, {"kimi", "auth-fail"},
  };
  for (const auto& [program, name] : scenario) {
    SCOPED_TRACE(program + " " + name);
    Turn t = RunTurn(program, {{"VT_FAKE_SCENARIO", name}});
    if (IsGeneric(*t.adapter)) continue;
    EXPECT_FALSE(t.adapter->ExplainFailure(t.result.err + "\n" + t.result.out).empty())
        << t.result.err << t.result.out;
  }
  Turn root = RunTurn("claude", {{"VT_FAKE_SCENARIO", "root-refusal"}});
  // Standard error alone must be enough to explain this refusal.
  EXPECT_THAT(root.adapter->ExplainFailure(root.result.err), HasSubstr("root/sudo"));
}

}  // namespace
