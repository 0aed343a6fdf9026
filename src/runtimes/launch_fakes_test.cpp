// Supervised runs of the fake Runtime programs through the real adapters:
// the prompt channel, the environment the program sees, progress, the
// guards, and trees that outlive their Runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/json.h"
#include "platform/liveness.h"
#include "runtimes/claude_adapter.h"
#include "runtimes/gemini_adapter.h"
#include "runtimes/lookup.h"
#include "runtimes/spec_adapter.h"
#include "runtimes/supervise.h"
#include "runtimes/testdata_test.h"

namespace runtimes {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The build has to define VT_SOURCE_TREE as a string. The probe test needs this path on its own,
// because it names the program directly instead of going through Spec.
std::string FakesDir() {
  return std::string(VT_SOURCE_TREE) + "/tests/fakes/runtimes";
}

// The temporary folder of a test is the working folder of its Runtime and also holds the record,
// the scenario files and the pid files. googletest makes a new fixture object for each test, so
// kinds_ starts empty.
class LaunchFakesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and leaves dir_ empty; TearDown still runs after a
    // skip, which is why it checks for an empty dir_.
    if (!std::filesystem::exists(FakesDir() + "/claude") || !std::filesystem::exists("/usr/bin/python3")) {
      GTEST_SKIP() << "the fake Runtimes (tests/fakes/runtimes, python3) are not available here";
    }
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vt-launch-fakes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Keeps the launcher's console lines out of the test output. The other services stay empty and
    // so take their defaults.
    svc_.print = [](const std::string&) {};
  }
  void TearDown() override {
    // With an error_code remove_all reports a failure instead of throwing, so leftovers in /tmp do
    // not fail a test.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // `scenario` is either a name the fake program knows, such as "ok", or the full path of a JSON
  // file written by WriteScenario.
  RunSpec Spec(const std::string& program, const std::string& scenario) {
    RunSpec s;
    s.Bin = FakesDir() + "/" + program;
    s.Dir = dir_;
    s.Text = "请修好登录页，然后跑一遍测试";
    s.ExtraEnv = {{"VT_FAKE_SCENARIO", scenario}, {"VT_FAKE_RECORD", dir_ + "/record.jsonl"}};
    s.WatchEvery = 50ms;
    // One hour keeps the stall guard from ending runs that are slow or meant to hang; the stall
    // test lowers it to 200 ms.
    s.WatchStall = 1h;
    return s;
  }
  ProgressFn Progress() {
    // Called on the output reader while the test thread waits in ExecRuntime, hence the lock. It
    // captures the fixture, so it must not be called after the test has ended.
    return [this](const std::string& k, const std::string& a, const std::string&) {
      std::lock_guard<std::mutex> lock(mu_);
      kinds_.push_back(k);
      (void)a;
    };
  }
  void WriteScenario(const std::string& name, const nlohmann::json& scenario) {
    // A returned error converts to true, so false means written. A failed ASSERT here marks the
    // test as failed but leaves only this helper; the calling test goes on.
    ASSERT_FALSE(platform::WriteFileAtomic(dir_ + "/" + name, scenario.dump(), 0644));
  }
  // The last line of the record file, parsed: "{a}\n{b}\n" loses its final line feed and gives
  // "{b}". A missing file or a line that does not parse gives a default Json, so callers check
  // is_object before reading fields.
  base::Json LastRecord() {
    auto text = platform::ReadFile(dir_ + "/record.jsonl");
    if (!text.ok()) return base::Json();
    std::string s = *text;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    auto j = base::ParseJson(s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1));
    return j.ok() ? *j : base::Json();
  }

  std::string dir_;
  LaunchServices svc_;
  // Guards kinds_, which the output reader appends to.
  std::mutex mu_;
  std::vector<std::string> kinds_;
};

// The variable is set in the test's own environment, where a plainly inherited environment would
// carry it into the child. The child's record then shows what really arrived on its input, in its
// arguments and in its environment.
TEST_F(LaunchFakesTest, ClaudeTakesThePromptOnStdinAndSeesNoAgentSecrets) {
  ::setenv("MARROWBAY_TOKEN", "ws-secret", 1);
  auto a = NewClaudeAdapter();
  RunSpec s = Spec("claude", "ok");
  s.Stream = true;
  RuntimeRunResult r = ExecRuntime({}, svc_, *a, Progress(), s);
  ::unsetenv("MARROWBAY_TOKEN");
  ASSERT_TRUE(r.Started);
  EXPECT_FALSE(r.Err) << r.Err.message() << r.Stderr;
  EXPECT_EQ(a->Parse(r.Stdout).answer, "fake claude: task done");
  base::Json rec = LastRecord();
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["stdin"], s.Text);
  EXPECT_EQ(rec["cwd"], dir_);
  // Looks for a fragment of the prompt and not the whole text, so a prompt quoted or embedded in a
  // longer argument is found too.
  for (const auto& arg : rec["argv"]) EXPECT_EQ(arg.get<std::string>().find("登录页"), std::string::npos);
  EXPECT_FALSE(rec["env"].contains("MARROWBAY_TOKEN"));
  EXPECT_EQ(rec["env"]["VT_FAKE_SCENARIO"], "ok");
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_THAT(kinds_, ::testing::Contains("think"));
}

TEST_F(LaunchFakesTest, GeminiTakesThePromptAsAnArgumentWithAClosedInput) {
  auto a = NewGeminiAdapter();
  // Without a progress function standard output is captured whole and no line reaches the adapter
  // during the run; the answer comes from Parse alone.
  RuntimeRunResult r = ExecRuntime({}, svc_, *a, nullptr, Spec("gemini", "ok"));
  EXPECT_FALSE(r.Err) << r.Stderr;
  EXPECT_EQ(a->Parse(r.Stdout).answer, "fake gemini: task done");
}

TEST_F(LaunchFakesTest, StalledRuntimeIsStoppedEvenWhenItIgnoresTerm) {
  for (const char* scenario : {"stall", "stall-ignore-term"}) {
    auto a = NewClaudeAdapter();
    RunSpec s = Spec("claude", scenario);
    s.Stream = true;
    // Four times the 50 ms check interval set by Spec, so the guard looks several times before the
    // limit is reached.
    s.WatchStall = 200ms;
    auto t0 = std::chrono::steady_clock::now();
    RuntimeRunResult r = ExecRuntime({}, svc_, *a, Progress(), s);
    EXPECT_TRUE(r.Stopped) << scenario;
    // The reason counts whole minutes, so a stall of 200 ms reads as 0.
    EXPECT_THAT(r.StopReason, StartsWith("已经 0 分钟没有任何动作")) << scenario;
    EXPECT_TRUE(r.Err) << scenario;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << scenario;
  }
}

TEST_F(LaunchFakesTest, ContextGuardStopsAStreamingClaude) {
  auto a = NewClaudeAdapter();
  RunSpec s = Spec("claude", "slow");
  s.ExtraEnv["VT_FAKE_DELAY"] = "0.1";
  s.Stream = true;
  // The guard's threshold is 10 * 0.92 = 9.2 tokens, low enough for the usage the fake reports to
  // pass it while the run is still going.
  s.ContextLimit = 10;
  s.ContextRotatePct = 0.92;
  RuntimeRunResult r = ExecRuntime({}, svc_, *a, Progress(), s);
  EXPECT_TRUE(r.Stopped);
  EXPECT_THAT(r.StopReason, StartsWith("context exhausted（"));
  EXPECT_THAT(r.StopReason, HasSubstr("/10 tokens）"));
}

TEST_F(LaunchFakesTest, GrandchildrenEndWithTheRuntime) {
  for (const char* scenario : {"grandchild", "grandchild-stdio"}) {
    auto a = NewClaudeAdapter();
    RunSpec s = Spec("claude", scenario);
    s.Stream = true;
    const std::string pidFile = dir_ + "/" + scenario + ".pid";
    s.ExtraEnv["VT_FAKE_PID_FILE"] = pidFile;
    auto t0 = std::chrono::steady_clock::now();
    RuntimeRunResult r = ExecRuntime({}, svc_, *a, Progress(), s);
    // Waiting for the grandchild to end by itself would show up here as a run that takes too long.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << scenario;
    // Stopping what is left of the tree must not turn the success of the Runtime itself into an
    // error.
    EXPECT_FALSE(r.Err) << scenario << " " << r.Err.message();
    EXPECT_EQ(a->Parse(r.Stdout).answer, "fake claude: task done") << scenario;
    auto pid = platform::ReadFile(pidFile);
    ASSERT_TRUE(pid.ok()) << scenario;
    // stoll stops at the first character that is not a digit, so a line feed after the pid does no
    // harm.
    EXPECT_FALSE(platform::ProcessAlive(std::stoll(*pid))) << scenario;
  }
}

// A run (or probe) that is still alive while another is tested: trees of
// parallel starts must not be confused.
struct Bystander {
  platform::CancelToken ctx;
  std::thread thread;
  RuntimeRunResult result;
  explicit Bystander(RunSpec s) {
    // `s` is captured by value because the parameter is gone when the constructor returns, while
    // the thread goes on using it.
    thread = std::thread([this, s] {
      auto a = NewClaudeAdapter();
      LaunchServices quiet;
      quiet.print = [](const std::string&) {};
      result = ExecRuntime(ctx, quiet, *a, nullptr, s);
    });
  }
  ~Bystander() {
    // Cancel has to come before join: the stalled run would otherwise hold the join until its one
    // hour stall limit.
    ctx.Cancel("test over");
    thread.join();
  }
};

TEST_F(LaunchFakesTest, ADaemonHoldingTheOutputEndsWithItsRuntimeWhileOtherRunsGoOn) {
  Bystander other(Spec("claude", "stall"));
  const std::string pidFile = dir_ + "/daemon.pid";
  // The grandchild leaves the Runtime's process group through its new session, and by keeping the
  // output pipes it holds back their end of file for 300 s. Stopping the group or waiting for the
  // streams alone would therefore not finish the run.
  WriteScenario("daemon.json", {{"base", "ok"},
                                {"before", {{{"grandchild", {{"pid_file", pidFile},
                                                             {"new_session", true},
                                                             {"keep_stdio", true},
                                                             {"ignore_term", true},
                                                             {"sleep", 300}}}}}}});
  auto a = NewClaudeAdapter();
  RunSpec s = Spec("claude", dir_ + "/daemon.json");
  s.Stream = true;
  RuntimeRunResult r = ExecRuntime({}, svc_, *a, Progress(), s);
  EXPECT_FALSE(r.Err) << r.Err.message() << r.Stderr;
  EXPECT_EQ(a->Parse(r.Stdout).answer, "fake claude: task done");
  auto pid = platform::ReadFile(pidFile);
  ASSERT_TRUE(pid.ok());
  EXPECT_FALSE(platform::ProcessAlive(std::stoll(*pid)));
}

TEST_F(LaunchFakesTest, ACancelTakesDownGrandchildrenThatIgnoreTerm) {
  Bystander other(Spec("claude", "stall"));
  const std::string inGroup = dir_ + "/in-group.pid", daemon = dir_ + "/daemon.pid";
  // Shared by both grandchildren. The first stays in the Runtime's process group, the second gets
  // a session of its own, so a stop that signals only the group would miss it.
  nlohmann::json gc = {{"sleep", 300}, {"ignore_term", true}, {"keep_stdio", true}};
  nlohmann::json gc1 = gc, gc2 = gc;
  gc1["pid_file"] = inGroup;
  gc2["pid_file"] = daemon;
  gc2["new_session"] = true;
  // "ready" is printed after both grandchildren were started, so the cancel finds a full tree. The
  // Runtime then stalls and ignores SIGTERM itself.
  WriteScenario("cancel.json",
                {{"steps", {{{"grandchild", gc1}}, {{"grandchild", gc2}}, {{"out", "ready"}},
                            {{"stall", true}, {"ignore_term", true}}}}});
  auto a = NewClaudeAdapter();
  RunSpec s = Spec("claude", dir_ + "/cancel.json");
  platform::CancelToken ctx;
  std::chrono::steady_clock::time_point cancelledAt;
  // Runs on the output reader, so the cancel comes from inside the run's own callback. Lines
  // arrive without their line end, which is why the plain comparison matches.
  s.OnLine = [&](std::string_view line) {
    if (line != "ready") return;
    cancelledAt = std::chrono::steady_clock::now();
    ctx.Cancel("user stop");
  };
  RuntimeRunResult r = ExecRuntime(ctx, svc_, *a, Progress(), s);
  // Counted from the cancel, so the start of the programs does not use up the limit.
  const auto took = std::chrono::steady_clock::now() - cancelledAt;
  // The cancellation is reported as such, not as the signal that ended the process.
  EXPECT_TRUE(r.Err.Is("canceled")) << r.Err.message();
  // The stop waits out its grace for the processes that ignore SIGTERM,
  // then kills them; it never waits for them to end by themselves.
  EXPECT_LT(took, 60s);
  for (const auto& f : {inGroup, daemon}) {
    auto pid = platform::ReadFile(f);
    ASSERT_TRUE(pid.ok()) << f;
    EXPECT_FALSE(platform::ProcessAlive(std::stoll(*pid))) << f;
  }
}

TEST_F(LaunchFakesTest, AVersionProbeThatLeavesADaemonAnswersWithinItsLimit) {
  const std::string pidFile = dir_ + "/probe-daemon.pid";
  WriteScenario("probe.json", {{"probe_steps", {{{"grandchild", {{"pid_file", pidFile},
                                                                  {"new_session", true},
                                                                  {"keep_stdio", true},
                                                                  {"sleep", 300}}}}}}});
  // The probe's environment is the agent's own, so the scenario goes there
  // (before any other thread runs).
  ::setenv("VT_FAKE_SCENARIO", (dir_ + "/probe.json").c_str(), 1);
  RuntimeHealth h;
  {
    // The inner block joins this thread before unsetenv below changes the environment again. Spec
    // gives the bystander its own VT_FAKE_SCENARIO, "stall", in place of the probe's scenario.
    Bystander other(Spec("claude", "stall"));
    auto a = NewClaudeAdapter();
    // An empty ProbeWrap would be refused on a host that confines probes, so the unconfined form
    // is asked for by name.
    h = ProbeRuntime({}, *a, FakesDir() + "/claude", ProbeWrap::Unconfined());
  }
  ::unsetenv("VT_FAKE_SCENARIO");
  EXPECT_TRUE(h.Healthy) << h.Err;
  EXPECT_EQ(h.Version, "2.1.231");
  EXPECT_LT(h.ElapsedMS, 60000);  // the daemon lives 300 s
  auto pid = platform::ReadFile(pidFile);
  ASSERT_TRUE(pid.ok());
  EXPECT_FALSE(platform::ProcessAlive(std::stoll(*pid)));
}

// Resident memory of this process in bytes.
long long RssBytes() {
  auto status = platform::ReadFile("/proc/self/status");
  if (!status.ok()) return 0;
  auto at = status->find("VmRSS:");
  if (at == std::string::npos) return 0;
  // The 6 skips "VmRSS:". stoll passes over the blanks and stops before the unit, which is kB:
  // 2048 gives 2097152 bytes.
  return std::stoll(status->substr(at + 6)) * 1024;
}

TEST_F(LaunchFakesTest, AFloodOnBothStreamsKeepsMemoryFlat) {
  // 1 GiB per stream in lines of 4096, far below the 4 MiB line limit, so reading goes on to the
  // end and only the capture bound is at work.
  constexpr long long kFlood = 1LL << 30;  // per stream
  WriteScenario("flood.json", {{"base", "ok"},
                               {"before", {{{"flood", kFlood}, {"stream", "both"}, {"line", 4096}}}}});
  auto a = NewClaudeAdapter();
  RunSpec s = Spec("claude", dir_ + "/flood.json");
  s.Stream = true;
  std::atomic<bool> done{false};
  std::atomic<long long> peak{0};
  const long long before = RssBytes();
  // Memory has to be sampled during the run, since buffers freed before ExecRuntime returns would
  // not show afterwards.
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), RssBytes());
      std::this_thread::sleep_for(20ms);
    }
  });
  RuntimeRunResult r = ExecRuntime({}, svc_, *a, Progress(), s);
  // Must be set before the join, as the sampler loops until it sees it.
  done = true;
  sampler.join();
  EXPECT_FALSE(r.Err) << r.Err.message();
  // What an unbounded capture would hold is 2 GiB; the bound plus the
  // sanitizer's quarantine of freed blocks stays far below.
  EXPECT_LT(peak - before, 512LL << 20) << "peak growth " << (peak - before) / (1 << 20) << " MiB";
  // 8 + 8 MiB for standard output and 1 + 1 MiB for standard error; the 256 bytes leave room for
  // the note line put in at the cut.
  EXPECT_LE(r.Stdout.size(), kCaptureHead + kCaptureTail + 256);
  EXPECT_LE(r.Stderr.size(), kCaptureErrHead + kCaptureErrTail + 256);
  for (const std::string* out : {&r.Stdout, &r.Stderr}) {
    EXPECT_NE(out->find("…… 输出太长，中间 "), std::string::npos);
  }
  // The answer at the end of the stream is kept.
  EXPECT_EQ(a->Parse(r.Stdout).answer, "fake claude: task done");
}

TEST_F(LaunchFakesTest, BigLineEndsTheCapture) {
  auto a = NewClaudeAdapter();
  RunSpec s = Spec("claude", "big-line");
  s.Stream = true;
  std::vector<std::size_t> sizes;
  s.OnLine = [&](std::string_view l) { sizes.push_back(l.size()); };
  RuntimeRunResult r = ExecRuntime({}, svc_, *a, Progress(), s);
  EXPECT_TRUE(r.Started);
  // Strictly less, because the limit counts the line end: a delivered line has at most 4 MiB - 1
  // bytes.
  for (auto n : sizes) EXPECT_LT(n, kLineBufferMax);
  // No part of the overlong line may be kept, not even the piece that had already been buffered.
  EXPECT_EQ(r.Stdout.find("xxxxxxxx"), std::string::npos);
  EXPECT_LT(r.Stdout.size(), kLineBufferMax);
}

// Two digits per byte, high half first: '{' (0x7b) gives "7b". The scenario is JSON, and
// nlohmann's dump throws on text that is not UTF-8, so raw output bytes travel in this form.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // unsigned char keeps bytes from 0x80 up from becoming negative indexes.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The answer an OpenCode-family adapter gathers while the lines go by is
// the one Parse reads from the whole output, however the output arrives:
// lines split across reads, a last line without its line feed or cut in
// the middle, a line past the line limit, an output past the capture's
// bound (Parse of what was kept decides), bytes that are not UTF-8.
TEST_F(LaunchFakesTest, AnswerGatheredWhileReadingIsTheWholeOutputsAnswer) {
  const std::string stream = Testdata("opencode_recorded_stream.jsonl");
  // With more than 2000 bytes split makes at least five pieces.
  ASSERT_GT(stream.size(), 2000u);
  // Drops the line feeds at the end, so the case below can add exactly one before its unfinished
  // last line.
  const std::string trimmed = stream.substr(0, stream.find_last_not_of('\n') + 1);
  const std::string text_event = R"({"type":"text","sessionID":"ses_z","part":{"type":"text","text":"last words"}})";
  // Steps of the fake program: pieces of the output each written at once,
  // a pause before a piece making it a read of its own (so lines are split
  // across reads), and a flood of lines.
  auto piece = [](const std::string& bytes, bool pause = false) {
    nlohmann::json step = {{"out_hex", Hex(bytes)}};
    if (pause) step["sleep"] = 0.002;
    return step;
  };
  auto split = [&](const std::string& text) {
    nlohmann::json steps = nlohmann::json::array();
    // Piece sizes run 1, 10, 73, 514, 3601 and so on, which puts the cuts at bytes 1, 11, 84, 598
    // and 4199, wherever the lines happen to end. substr shortens the last piece to what is left.
    for (std::size_t at = 0, n = 1; at < text.size(); at += n, n = n * 7 + 3) steps.push_back(piece(text.substr(at, n), true));
    return steps;
  };
  // Lines of a flood kept by neither end of a capture past its bound.
  const nlohmann::json head_flood = {{"flood", kCaptureHead}, {"line", 1000}};
  const nlohmann::json tail_flood = {{"flood", kCaptureTail}, {"line", 1000}};
  // Placed between the two floods: the first fills the 8 MiB head before it, the second pushes it
  // out of the 8 MiB tail. The adapter sees this event as it goes by, but Parse of the kept output
  // cannot.
  const std::string dropped_event = R"({"type":"text","sessionID":"ses_z","part":{"type":"text","text":"dropped"}})";
  const struct {
    const char* name;
    nlohmann::json steps;
    // Whether the run is expected to hand over the answer gathered from the lines; where false,
    // r.Answer has to be empty.
    bool gathered;
  } cases[] = {
      {"split across reads", split(stream), true},
      {"last line without its line feed", split(trimmed + "\n" + text_event), true},
      {"last line cut in the middle", split(stream + text_event.substr(0, 40)), true},
      // Reading ends at the line past the limit.
      {"a line past the limit", {piece(stream), {{"big", true}}, piece(text_event + "\n")}, true},
      {"an output past the capture's bound",
       {piece(stream), head_flood, piece(dropped_event + "\n"), tail_flood, piece(text_event + "\n")},
       false},
      {"bytes that are not UTF-8", {piece(stream), piece("{\"type\":\"text\",\"sessionID\":\"\xff\"}\n"), piece(text_event + "\n")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteScenario("pieces.json", {{"steps", c.steps}});
    auto spec = BuiltinSpec("opencode");
    ASSERT_TRUE(spec.ok());
    // A new adapter for each case, since it gathers state from the lines of a run.
    SpecAdapter a(*spec);
    RunSpec s = Spec("opencode", dir_ + "/pieces.json");
    s.Stream = true;
    RuntimeRunResult r = ExecRuntime({}, svc_, a, Progress(), s);
    ASSERT_TRUE(r.Started);
    EXPECT_EQ(r.Answer.has_value(), c.gathered);
    const ParsedAnswer whole = a.Parse(r.Stdout);
    EXPECT_FALSE(whole.answer.empty());
    if (r.Answer) {
      EXPECT_EQ(*r.Answer, whole);
    }
    // Holds for both kinds of case: callers of AnswerOf get the same result whether or not an
    // answer was gathered.
    EXPECT_EQ(AnswerOf(a, r), whole);
  }
}

}  // namespace
}  // namespace runtimes
