// The table-driven adapter against the fake Runtime programs, started the
// way a turn starts them.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "runtimes/launch.h"
#include "runtimes/spec_adapter.h"

namespace runtimes {
namespace {

namespace fs = std::filesystem;

// VT_SOURCE_TREE has to be defined by the build; the fakes are run from the source tree.
std::string FakesDir() {
  return std::string(VT_SOURCE_TREE) + "/tests/fakes/runtimes";
}

// Holds everything the checks need, because RunFake deletes its directory before it returns.
struct Outcome {
  ParsedAnswer parsed;
  std::vector<ProgressItem> items;
  base::Json record;  // the fake's own record of how it was started
};

Outcome RunFake(const char* program, const char* spec, const std::string& prompt, const std::string& resume) {
  Outcome o;
  // mkdtemp writes the final name over the X characters, so this must be a writable array, and
  // `dir` is copied from it only afterwards.
  char tmpl[] = "/tmp/vt-specfake-XXXXXX";
  EXPECT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  SpecAdapter a(BuiltinSpec(spec).value());
  RunSpec run;
  run.Bin = FakesDir() + "/" + program;
  run.Dir = dir;
  run.Stream = true;
  run.Text = prompt;
  run.Resume = resume;
  // The fake takes its scenario, the id for a new session and the place of its record from these
  // variables.
  run.ExtraEnv = {{"VT_FAKE_SCENARIO", "ok"}, {"VT_FAKE_SESSION", "sess-new"},
                  {"VT_FAKE_RECORD", dir + "/record.jsonl"}};
  std::mutex mu;
  platform::CancelToken ctx;
  auto proc = StartRuntime(ctx, LaunchServices{}, a, run, [&](const std::string& kind, const std::string& action,
                                            const std::string& detail) {
    // The lock lets the callback run on a thread other than the one that called StartRuntime.
    std::lock_guard lock(mu);
    o.items.push_back({kind, action, detail});
  });
  // EXPECT with an early return stands in for ASSERT, which gtest allows only in functions
  // returning void. The null record then fails the caller's is_object() check.
  EXPECT_TRUE(proc.ok()) << (proc.ok() ? "" : proc.error().message());
  if (!proc.ok()) return o;
  auto err = (*proc)->Wait();
  EXPECT_TRUE(err.ok()) << program << ": " << err.message() << "\n" << (*proc)->Stderr();
  // Parsed after Wait, so the answer is read from the complete output.
  o.parsed = a.Parse((*proc)->Stdout());
  std::ifstream rec(dir + "/record.jsonl");
  std::string line;
  // Only the first line is read. If the file is missing, the line stays empty, fails to parse and
  // is reported as no record.
  std::getline(rec, line);
  auto j = base::ParseJson(line);
  EXPECT_TRUE(j.ok()) << program << " left no record";
  if (j.ok()) o.record = *j;
  fs::remove_all(dir);
  return o;
}

bool HasKind(const std::vector<ProgressItem>& items, const std::string& kind) {
  for (const auto& it : items) {
    if (it.kind == kind) return true;
  }
  return false;
}

TEST(SpecAdapterWithFakeRuntimes, AnswersSessionsAndProgress) {
  struct Case {
    const char* program;
    const char* spec;
    // Three prompts begin with a hyphen and would read as options if passed bare; the one for pi
    // travels over stdin instead.
    const char* prompt;
    const char* resume;
    // A new session reports "sess-new" from the environment, while the resumed mimo run must give
    // back "ses_old". The two cases with an empty value expect no session id at all.
    const char* wantSession;
    std::vector<std::string> wantKinds;
  } cases[] = {
      {"opencode", "opencode", "-v means verbose", "", "sess-new", {"read", "test", "think", "context"}},
      {"mimo", "mimo-code", "fix it", "ses_old", "ses_old", {"read", "test", "context"}},
      {"kimi", "kimi-code", "fix it", "", "sess-new", {"test", "other", "edit"}},
      {"codebuddy", "codebuddy-code", "-x fix", "", "sess-new", {"think"}},
      {"qwen", "qwen-code", "fix it on stdin", "", "sess-new", {"think"}},
      {"pi", "pi", "--continue @notes.txt", "", "", {}},
      {"omp", "oh-my-pi", "fix it", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Outcome o = RunFake(c.program, c.spec, c.prompt, c.resume);
    EXPECT_EQ(o.parsed.answer, std::string("fake ") + c.program + ": task done");
    EXPECT_EQ(o.parsed.sessionID, c.wantSession);
    // The listed kinds are a minimum and others may appear too, but an empty list demands that no
    // item arrives.
    for (const auto& k : c.wantKinds) EXPECT_TRUE(HasKind(o.items, k)) << "no " << k << " item";
    if (c.wantKinds.empty()) {
      EXPECT_TRUE(o.items.empty());
    }
    // The prompt reached the program whole, also when it starts with a hyphen.
    ASSERT_TRUE(o.record.is_object());
    // A record without "prompt" yields null here, and get<std::string>() throws on null, which
    // also fails the test.
    EXPECT_EQ(o.record.value("prompt", base::Json()).get<std::string>(), c.prompt);
  }
}

TEST(SpecAdapterWithFakeRuntimes, OpenCodeUsageFromTheStream) {
  char tmpl[] = "/tmp/vt-specfake-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  SpecAdapter a(BuiltinSpec("opencode").value());
  RunSpec run;
  run.Bin = FakesDir() + "/opencode";
  run.Dir = tmpl;
  run.Stream = true;
  run.Text = "go";
  run.ExtraEnv = {{"VT_FAKE_SCENARIO", "ok"}};
  platform::CancelToken ctx;
  // The callback drops the items, yet reading them is what fills the adapter's usage state, so the
  // run must still be streamed.
  auto proc = StartRuntime(ctx, LaunchServices{}, a, run, [](const std::string&, const std::string&, const std::string&) {});
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  EXPECT_TRUE((*proc)->Wait().ok());
  // Read after Wait, when the stream has ended. The checks ask only for values above zero, so they
  // do not depend on the fake's exact figures.
  EXPECT_GT(a.ContextUsedTokens(), 0);
  EXPECT_GT(a.Usage().Tokens.In, 0);
  EXPECT_GT(a.Usage().CostUSD, 0);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace runtimes
