/*
 * Checks how a Runtime's run is supervised, first the stall watchdog alone, then whole runs. The
 * watchdog's assessment gets fake probes and made-up times, so an hour passes without waiting; the
 * later cases send real shell scripts through ExecRuntime. The scripts speak in lines such as
 * P:shell:step for progress and T:600 for tokens used. Stopped is expected only where supervision
 * itself ended the run; a failing exit, a failed start or a cancellation shows in Err instead.
 */
#include "runtimes/supervise.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "runtimes/launch_test_adapter.h"

namespace runtimes {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ScriptAdapter;
using namespace std::chrono_literals;

TEST(LocalWatchdog, AssessmentFollowsProgressThenCpu) {
  bool alive = true;
  std::optional<std::string> cpu;
  LocalWatchdog::Probes probes;
  probes.liveness = [&](platform::Pid) { return platform::Liveness{alive, "gone"}; };
  probes.cpu = [&](platform::Pid) { return cpu; };
  // A long interval: the loop never ticks during the test.
  auto w = LocalWatchdog::Start(4242, 1h, 10min, nullptr, probes);
  const auto t0 = LocalWatchdog::Clock::now();
  auto word = [&](auto at) { return w->Assess(at).first; };

  EXPECT_EQ(word(t0 + 1min), "progressing");
  // No CPU reading: never a stall.
  EXPECT_EQ(word(t0 + 30min), "computing");
  // The first reading only sets the baseline.
  cpu = "100";
  EXPECT_EQ(word(t0 + 31min), "computing");
  // The baseline dates from minute 31, so here the CPU has stood still for 9 minutes, under the
  // limit of 10. One minute later it is exactly 10, which already counts as stalled.
  EXPECT_EQ(word(t0 + 40min), "computing");
  auto [state, detail] = w->Assess(t0 + 41min);
  EXPECT_EQ(state, "stalled");
  EXPECT_THAT(detail, StartsWith("已经 41 分钟没有任何动作"));
  // A moving CPU restarts the second limit.
  cpu = "200";
  EXPECT_EQ(word(t0 + 42min), "computing");
  // Same sum from the new reading at minute 42: 9 minutes idle here, 10 at minute 52.
  EXPECT_EQ(word(t0 + 51min), "computing");
  EXPECT_EQ(word(t0 + 52min), "stalled");
  // "alive" items are not progress; other kinds are.
  w->NoteProgress("alive");
  EXPECT_EQ(word(t0 + 70min), "stalled");
  w->NoteProgress("shell");
  // NoteProgress takes no time argument, so this check is counted from the real clock instead of
  // t0.
  EXPECT_EQ(word(LocalWatchdog::Clock::now() + 1min), "progressing");

  // Progress was noted a moment ago, yet a dead process outranks it.
  alive = false;
  std::tie(state, detail) = w->Assess(LocalWatchdog::Clock::now());
  EXPECT_EQ(state, "process_dead");
  EXPECT_EQ(detail, "Runtime 进程 4242 已经不在了（gone）");
  w->Close();
  // A second Close must do no harm.
  w->Close();
}

TEST(LocalWatchdog, UnknownPidEndsAtTheFirstTick) {
  // Declared before the watchdog, so they outlive it: its callback writes to both.
  std::mutex mu;
  std::vector<std::string> verdicts;
  // The stall limit of one hour rules out a stall, so the verdict can only come from pid 0.
  auto w = LocalWatchdog::Start(0, 10ms, 1h, [&](const std::string& s, const std::string&) {
    std::lock_guard<std::mutex> lock(mu);
    verdicts.push_back(s);
    return true;
  });
  // Room for about ten ticks, yet exactly one verdict may arrive: the first one ends the watch.
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(verdicts, std::vector<std::string>{"process_dead"});
}

// Gives each test its own working directory, silent printing and a progress sink. The sink takes a
// lock because progress may be reported from a thread other than the test's.
class SuperviseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-supervise-XXXXXX";
    // mkdtemp writes the final name into its argument, hence the writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    svc_.print = [](const std::string&) {};
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  RunSpec Spec() {
    RunSpec s;
    s.Dir = dir_;
    // Short times keep a stall test under a second: a look every 20 ms, and two limits of 150 ms
    // before a stop.
    s.WatchEvery = 20ms;
    s.WatchStall = 150ms;
    return s;
  }
  ProgressFn Progress() {
    return [this](const std::string& k, const std::string& a, const std::string&) {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(k + ":" + a);
    };
  }
  std::string dir_;
  LaunchServices svc_;
  std::mutex mu_;
  std::vector<std::string> items_;
};

TEST_F(SuperviseTest, NormalEndsAreNotStops) {
  ScriptAdapter ok("printf 'P:edit:x\\n'; printf 'bad \\377 byte' >&2");
  RuntimeRunResult r = ExecRuntime({}, svc_, ok, Progress(), Spec());
  EXPECT_TRUE(r.Started);
  EXPECT_FALSE(r.Stopped);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, "P:edit:x\n");
  // Byte 0xFF is not valid UTF-8, so it comes back as U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(r.Stderr, "bad \xEF\xBF\xBD byte");

  ScriptAdapter fail("exit 3");
  r = ExecRuntime({}, svc_, fail, nullptr, Spec());
  EXPECT_TRUE(r.Err.Is("exit"));
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_FALSE(r.Stopped);
}

TEST_F(SuperviseTest, StartFailureComesBackUnstarted) {
  ScriptAdapter a("true");
  RunSpec s = Spec();
  // More than the 131072 bytes that Linux accepts as one argument.
  s.Text = std::string(300000, 'x');
  RuntimeRunResult r = ExecRuntime({}, svc_, a, nullptr, s);
  EXPECT_FALSE(r.Started);
  EXPECT_FALSE(r.Stopped);
  EXPECT_TRUE(r.Err);
}

TEST_F(SuperviseTest, IdleRuntimeIsStoppedAfterTwoStallLimits) {
  // No progress and no CPU: the watchdog stops it, also without a callback.
  ScriptAdapter a("exec sleep 60");
  auto t0 = std::chrono::steady_clock::now();
  RuntimeRunResult r = ExecRuntime({}, svc_, a, nullptr, Spec());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.Started);
  EXPECT_TRUE(r.Stopped);
  EXPECT_THAT(r.StopReason, StartsWith("已经 0 分钟没有任何动作"));
  EXPECT_TRUE(r.Err);
  // 150 ms of silence, then 150 ms without CPU movement, give at least 300 ms. The upper bound,
  // far below the 60 s sleep, proves that the script did not end by itself.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 20s);
}

TEST_F(SuperviseTest, ProgressKeepsARunGoingButAliveDoesNot) {
  // Real progress every 30 ms for about 1.5 s, well past two stall limits
  // (a loaded machine may delay a line, but never by a whole limit).
  RunSpec s = Spec();
  s.WatchStall = 600ms;
  ScriptAdapter busy("i=0; while [ $i -lt 50 ]; do echo P:shell:step; sleep 0.03; i=$((i+1)); done");
  RuntimeRunResult r = ExecRuntime({}, svc_, busy, Progress(), s);
  EXPECT_FALSE(r.Stopped) << r.StopReason;
  EXPECT_FALSE(r.Err);

  // This loop has no end of its own. Its steady output is of the kind that is no progress, so the
  // CPU limit has to stop it.
  ScriptAdapter alive("while :; do echo P:alive:tick; sleep 0.05; done");
  r = ExecRuntime({}, svc_, alive, Progress(), s);
  EXPECT_TRUE(r.Stopped);
  EXPECT_THAT(r.StopReason, HasSubstr("CPU 一直没动过"));
}

TEST_F(SuperviseTest, ContextGuardStopsAtTheShare) {
  // The guard fires at limit times share: 1000 * 0.5 = 500, so 100 passes and 600 stops the run. A
  // zero in either field turns it off.
  struct Case {
    long long limit;
    double pct;
    bool stop;
  } cases[] = {{1000, 0.5, true}, {1000, 0, false}, {0, 0.5, false}};
  for (const auto& c : cases) {
    // The pause after the last count gives the stop time to land before "end" is printed.
    ScriptAdapter a("echo T:100; echo T:0; echo T:600; echo T:700; sleep 1; echo end");
    RunSpec s = Spec();
    s.WatchStall = 1h;
    s.ContextLimit = c.limit;
    s.ContextRotatePct = c.pct;
    RuntimeRunResult r = ExecRuntime({}, svc_, a, Progress(), s);
    EXPECT_EQ(r.Stopped, c.stop) << c.limit << " " << c.pct;
    if (c.stop) {
      // The first trigger decides the reason.
      EXPECT_EQ(r.StopReason, "context exhausted（600/1000 tokens）");
      EXPECT_TRUE(r.Err);
    } else {
      EXPECT_THAT(r.Stdout, HasSubstr("end\n"));
    }
  }
}

TEST_F(SuperviseTest, CancellationStopsTheRun) {
  ScriptAdapter a("echo started; exec sleep 60");
  platform::CancelToken ctx;
  RunSpec s = Spec();
  s.WatchStall = 1h;
  // Cancelling on the first output line makes sure that the process is running by then, without a
  // guessed delay.
  s.OnLine = [&](std::string_view l) {
    if (l == "started") ctx.Cancel("stop");
  };
  RuntimeRunResult r = ExecRuntime(ctx, svc_, a, Progress(), s);
  EXPECT_TRUE(r.Started);
  // A cancelled run is not a supervision stop; the error kind tells them apart.
  EXPECT_FALSE(r.Stopped);
  EXPECT_TRUE(r.Err.Is("canceled"));
}

}  // namespace
}  // namespace runtimes
