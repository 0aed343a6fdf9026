/*
 * Runs small shell scripts through RunRuntime and compares the result, the printed lines and the
 * calls made to the cooldown ledger. RunScript wires a Script adapter and a recording Verdicts
 * into RunDeps, runs one script to its end and returns copies of what was noted, so each case
 * starts with fresh state. The text helpers are tested directly at the end.
 */
#include "turn/run_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/entry_ops.h"
#include "runtimes/launch_test_adapter.h"
#include "turn/turn_services.h"

namespace turn {
namespace {

using ::testing::HasSubstr;

// A Runtime whose turn is a shell script; its output's "S:<id>" lines carry
// the session, the other lines are the answer. Its program is the one the
// run names, when the run names one.
class Script : public runtimes::testing::ScriptAdapter {
 public:
  explicit Script(std::string script, std::string explain = "") : ScriptAdapter(std::move(script)), explain_(std::move(explain)) {}
  // Replacing the program lets a case name a missing or non-executable file while the rest of the
  // command stays as the base class made it.
  runtimes::PreparedCommand Command(const platform::CancelToken& ctx, const runtimes::RunSpec& spec) const override {
    runtimes::PreparedCommand c = ScriptAdapter::Command(ctx, spec);
    if (!spec.Bin.empty()) c.program = spec.Bin;
    return c;
  }
  // A later "S:" line replaces the session of an earlier one. Other lines are joined with newlines
  // and without a final one, so "echo partial; echo T:90" parses to two lines.
  runtimes::ParsedAnswer Parse(std::string_view out) const override {
    runtimes::ParsedAnswer p;
    std::istringstream in{std::string(out)};
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("S:", 0) == 0) {
        p.sessionID = line.substr(2);
      } else {
        p.answer += (p.answer.empty() ? "" : "\n") + line;
      }
    }
    return p;
  }
  // Explains only text that contains "login", and only when the case supplied an explanation; the
  // empty result makes RunRuntime use its generic text.
  std::string ExplainFailure(std::string_view text) const override {
    return !explain_.empty() && text.find("login") != std::string_view::npos ? explain_ : "";
  }

 private:
  std::string explain_;
};

// The verdicts of the selection layer, noted: the evidence is what the run
// printed (empty when the executor stopped it).
class Verdicts : public RuntimeVerdicts {
 public:
  bool HomePerTask(std::string_view) override { return false; }
  // The three parts are joined with "|" so that a test can tell which of them was passed: an empty
  // prior and empty output give "|err|".
  std::string RunEvidence(std::string_view prior, std::string_view err, std::string_view out, bool stopped) override {
    if (stopped) return "";
    return std::string(prior) + "|" + std::string(err) + "|" + std::string(out);
  }
  // Each call is noted, even when no line is returned, so an empty limits list proves that the
  // ledger was not asked.
  std::string NoteRunLimit(const std::string& kind, const std::string& evidence) override {
    limits.push_back(kind + " " + evidence);
    return evidence.find("quota") != std::string::npos ? "  ⏻ " + kind + " 额度用尽了" : "";
  }
  void ClearCooldown(const std::string& kind) override { cleared.push_back(kind); }
  std::string SwitchClass(std::string_view) override { return ""; }
  SwitchChoice DecideSwitch(const std::string&, int, bool, const executor::LoopContext&) override { return {}; }
  std::vector<std::string> limits, cleared;
};

struct Ran {
  TurnRunResult r;
  std::string printed;
  std::vector<std::string> limits, cleared;
};

// The defaults mean no program override, no time limit, no context limit and no cancel, so a case
// names just what it changes.
struct Options {
  std::string bin = "";
  std::chrono::nanoseconds timeout{0};
  int64_t context_limit = 0;
  std::string explain = "";
  // Cancels the turn's context after this long (zero: never).
  std::chrono::milliseconds cancel_after{0};
};

Ran RunScript(const std::string& script, const Options& o = {}) {
  Verdicts verdicts;
  // No refusal reader is given, so this also covers the branch of RunRuntime that leaves the
  // refusals empty.
  const RunDeps deps{verdicts, nullptr, runtimes::testing::QuietLaunch()};
  front::Config cfg;
  cfg.path = std::filesystem::temp_directory_path().string();
  cfg.timeout = o.timeout;
  cfg.context_limit = o.context_limit;
  // The rotate share is set only together with a context limit; without one both stay zero.
  cfg.context_rotate_pct = o.context_limit > 0 ? 0.5 : 0;
  Script adapter(script, o.explain);
  RunRequest req;
  req.text = "the task";
  // A callback that does nothing, but a non-empty one: RunRuntime streams only if a progress
  // function is present and the adapter supports it.
  req.progress = [](const std::string&, const std::string&, const std::string&) {};
  platform::CancelToken ctx;
  std::thread canceller;
  if (o.cancel_after.count() > 0) {
    // The token is captured by value, while the main thread is busy inside RunRuntime. The reason
    // "pause" sets this cancel apart from the "deadline" of the timer.
    canceller = std::thread([ctx, d = o.cancel_after] {
      std::this_thread::sleep_for(d);
      ctx.Cancel("pause");
    });
  }
  std::ostringstream printed;
  executor::Printer out(printed);
  Ran ran;
  ran.r = RunRuntime(deps, ctx, cfg, adapter, "script", o.bin, req, out);
  // The join must come before the return, since destroying a joinable std::thread terminates the
  // program.
  if (canceller.joinable()) canceller.join();
  ran.printed = printed.str();
  ran.limits = verdicts.limits;
  ran.cleared = verdicts.cleared;
  return ran;
}

// The rules that decide a run's result, first match wins.
TEST(RunRuntime, TheResultRules) {
  const std::string missing = "/nonexistent/vt-runtime";
  // The file exists but mode 0644 has no execute bit, which separates "blocked" from "not found".
  const std::string blocked = ::testing::TempDir() + "/vt-runtime-not-executable";
  std::ofstream(blocked) << "#!/bin/sh\n";
  ASSERT_FALSE(platform::SetPathMode(blocked, 0644));
  struct Case {
    std::string name, script;
    Options o;
    std::string status, text, session, error;  // error: a prefix
  } cases[] = {
      {"a guard stop keeps answer and session", "echo S:s1; echo partial; echo T:90; sleep 20", {.context_limit = 100},
       "failed", "partial\nT:90", "s1", "runtime_stalled: context exhausted（90/100 tokens）"},
      {"a passed time limit", "echo S:s2; echo slow; sleep 20", {.timeout = std::chrono::milliseconds(300)}, "failed",
       "slow", "s2", "执行超过 300ms 上限，已中止"},
      {"the program is not there", "true", {.bin = missing}, "failed", "", "",
       "runtime_spawn_failed: 本机找不到可执行的 Runtime 命令 \"" + missing + "\"（装好后重试，或用 --runtime 指定）："},
      {"the program may not be run", "true", {.bin = blocked}, "failed", "", "",
       "runtime_spawn_failed: 外层沙箱挡住了 Runtime 命令 \"" + blocked + "\"（文件在，但沙箱没有给它所在目录的读+执行授权）"},
      {"a failed exit keeps its answer", "echo S:s3; echo half done; echo one >&2; echo two >&2; exit 3", {}, "failed",
       "half done", "s3", "Runtime 退出异常: "},
      {"a failed exit without output says the error", "exit 4", {}, "failed", "", "", "Runtime 退出异常: "},
      {"the adapter's explanation replaces the generic text", "echo please login >&2; exit 1",
       {.explain = "请先登录"}, "failed", "please login", "", "请先登录"},
      {"an answer", "echo S:s4; echo all done", {}, "done", "all done", "s4", ""},
      {"no stdout: the answer falls back to stderr", "echo only stderr >&2", {}, "done", "only stderr", "", ""},
      {"a session without answer, explained", "echo S:s5; echo need login >&2", {.explain = "请先登录"}, "done", "",
       "s5", "请先登录"},
      {"a session without answer, stderr kept", "echo S:s6; echo warning >&2", {}, "done", "", "s6", "warning"},
      {"nothing at all", "true", {}, "done", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran ran = RunScript(c.script, c.o);
    EXPECT_EQ(ran.r.status, c.status);
    // The failed exit without output carries the error's text as its text.
    if (c.name == "a failed exit without output says the error") {
      // The wording of the error comes from the launcher, so only the exit code 4 is looked for.
      EXPECT_THAT(ran.r.text, HasSubstr("4"));
    } else {
      EXPECT_EQ(ran.r.text, c.text);
    }
    EXPECT_EQ(ran.r.session_id, c.session);
    // An empty expectation demands an empty error; comparing it as a prefix would match whatever
    // was there.
    if (c.error.empty()) {
      EXPECT_EQ(ran.r.error, "");
    } else {
      // rfind at position 0 is a prefix test. The rest is left open because the system's own
      // message or the stderr tail may follow.
      EXPECT_EQ(ran.r.error.rfind(c.error, 0), 0u) << ran.r.error;
    }
  }
  // The generic failure text ends with the tail of stderr.
  EXPECT_THAT(RunScript("echo a >&2; echo b >&2; echo c >&2; echo d >&2; exit 2").r.error,
              HasSubstr("；stderr: b / c / d"));
}

TEST(RunRuntime, AStopOfTheExecutorIsNotTheRuntimesFault) {
  // A pause cancels the turn: the run failed, but it was stopped, so it
  // leaves no evidence for the switch policy and no cooldown is noted or
  // cleared, whatever its output says.
  Ran paused = RunScript("echo quota exceeded >&2; sleep 20", {.cancel_after = std::chrono::milliseconds(300)});
  EXPECT_EQ(paused.r.status, "failed");
  EXPECT_TRUE(paused.r.stopped);
  EXPECT_EQ(paused.r.evidence, "");
  EXPECT_TRUE(paused.limits.empty());
  EXPECT_TRUE(paused.cleared.empty());
  // A cancel that is not the deadline has no text of its own, so the generic exit error is
  // expected.
  EXPECT_THAT(paused.r.error, HasSubstr("Runtime 退出异常"));

  // The same rule for a stop by the context guard, this time with the word on standard output.
  Ran guarded = RunScript("echo quota; echo T:90; sleep 20", {.context_limit = 100});
  EXPECT_TRUE(guarded.r.stopped);
  EXPECT_TRUE(guarded.limits.empty());
}

TEST(RunRuntime, QuotaNotesOnlyForFailedRunsAndCleanRunsClearTheCooldown) {
  Ran quota = RunScript("echo you hit your quota >&2; exit 1");
  ASSERT_EQ(quota.limits.size(), 1u);
  // The ledger is asked with the run's own evidence, and its line printed.
  EXPECT_EQ(quota.limits[0], "script |you hit your quota|");
  EXPECT_THAT(quota.printed, HasSubstr("  ⏻ script 额度用尽了\n"));
  EXPECT_TRUE(quota.cleared.empty());
  // The evidence in the result starts with the error text, because the second call to RunEvidence
  // passes res.error as the prior.
  EXPECT_EQ(quota.r.evidence.rfind("Runtime 退出异常", 0), 0u) << quota.r.evidence;

  // The word "quota" alone must not start a cooldown: the exit code is zero, so the ledger is not
  // asked and the kind is cleared instead.
  Ran clean = RunScript("echo quota mentioned in a good answer");
  EXPECT_TRUE(clean.limits.empty());
  EXPECT_EQ(clean.cleared, std::vector<std::string>{"script"});
}

TEST(ClipAnswer, KeepsTheLast4000Characters) {
  // Exactly at the limit the text comes back unchanged, without a note.
  const std::string kept(4000, 'x');
  EXPECT_EQ(ClipAnswer(kept), kept);
  // Counted in characters: one multibyte character over the limit.
  const std::string longer = "中" + kept;
  EXPECT_EQ(ClipAnswer(longer), "…（前面 1 字是执行过程，已省略；下面是完整结论）\n" + kept);
  // 1 + 3998 + 1 characters make 4000, though more bytes. One more in front gives a drop of 1, and
  // the cut must fall after all bytes of that character.
  const std::string wide = std::string("中") + std::string(3998, 'y') + "尾";
  EXPECT_EQ(ClipAnswer("头" + wide), "…（前面 1 字是执行过程，已省略；下面是完整结论）\n" + wide);
}

TEST(StderrTail, TheLastThreeLines) {
  EXPECT_EQ(StderrTail(""), "");
  EXPECT_EQ(StderrTail("x"), "；stderr: x");
  EXPECT_EQ(StderrTail("a\nb\nc\nd"), "；stderr: b / c / d");
  // Exactly three lines: nothing is left out and the first index is 0.
  EXPECT_EQ(StderrTail("a\nb\nc"), "；stderr: a / b / c");
}

TEST(SplitRuntime, TheProgramAndItsWords) {
  auto [program, rest] = SplitRuntime("  claude   --model  x\t-v ");
  EXPECT_EQ(program, "claude");
  EXPECT_EQ(rest, (std::vector<std::string>{"--model", "x", "-v"}));
  // Blank text has no first word to take, so the program is empty.
  EXPECT_EQ(SplitRuntime("   ").first, "");
}

}  // namespace
}  // namespace turn
