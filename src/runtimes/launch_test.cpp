/*
 * Starts small shell scripts through StartRuntime and checks what they leave behind: output,
 * environment, progress items, console lines, errors and surviving processes. Each fixture test
 * works in its own temporary folder and gathers callbacks in one Sink, which the reader thread and
 * the test share under a mutex. The usual order is Spec() for the request, Run() to start it,
 * Wait() to finish it, and then the checks on Stdout() and the sink. Plans, gates and starters are
 * fakes that note what the start handed them. The last tests call argument and process helpers
 * directly, without a run.
 */
#include "runtimes/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/liveness.h"
#include "runtimes/launch_test_adapter.h"
#include "runtimes/proc_tree.h"
#include "runtimes/winargs.h"

namespace runtimes {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeGate;
using testing::FakePlan;
using testing::ScriptAdapter;

// Fields stand in the order of the progress callback's arguments. The defaulted equality lets
// matchers compare whole items.
struct Item {
  std::string kind, action, detail;
  bool operator==(const Item&) const = default;
};

// Collects what a run reports; safe from the reader thread.
struct Sink {
  // Held for every append. Tests read the vectors without it once the run or the failed start is
  // over, and take it themselves while a start is still in flight.
  std::mutex mu;
  std::vector<Item> items;
  std::vector<std::string> lines;
  // Filled by the print function that SetUp installs, not by a method of this struct.
  std::vector<std::string> printed;

  // The returned function keeps a pointer to this Sink, so the Sink must outlive the process that
  // calls it.
  ProgressFn Progress() {
    return [this](const std::string& k, const std::string& a, const std::string& d) {
      std::lock_guard<std::mutex> lock(mu);
      items.push_back({k, a, d});
    };
  }
  std::function<void(std::string_view)> OnLine() {
    return [this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(l);
    };
  }
};

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vt-launch-XXXXXX";
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty dir_.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    svc_.print = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(sink_.mu);
      sink_.printed.push_back(line);
    };
  }
  void TearDown() override {
    // The error_code overload keeps a folder that can't be removed from throwing out of the
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  RunSpec Spec() {
    RunSpec s;
    s.Dir = dir_;
    return s;
  }

  // Runs to the end; the process must start.
  std::unique_ptr<RuntimeProc> Run(RuntimeAdapter& a, const RunSpec& s, const ProgressFn& p,
                                   const platform::CancelToken& ctx = {}) {
    // ASSERT macros only work in functions returning void. The failure is therefore recorded here
    // and null returned, and callers stop themselves with ASSERT_TRUE(p).
    auto r = StartRuntime(ctx, svc_, a, s, p);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return nullptr;
    return std::move(*r);
  }

  // Polls for up to 2 seconds (200 tries, 10 ms apart) because the script may still be writing.
  // The line feed marks a complete write: "1234" is read again, "1234\n" gives "1234". A timeout
  // gives an empty string.
  std::string ReadPid(const std::string& name) {
    for (int i = 0; i < 200; ++i) {
      auto r = platform::ReadFile(dir_ + "/" + name);
      if (r.ok() && !r->empty() && r->back() == '\n') return r->substr(0, r->size() - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  std::string dir_;
  Sink sink_;
  // SetUp fills in print alone; tests add other hooks when they need them. Each test gets a new
  // fixture, so a hook can't leak into the next one.
  LaunchServices svc_;  // console lines into sink_
};

TEST_F(LaunchTest, EnvironmentOverlaysAndScrub) {
  ::setenv("MARROWBAY_TOKEN", "secret-token", 1);
  ::setenv("marrowbay_tool_task", "t-1", 1);
  ::setenv("MARROWBAY_CONFIG_DIR", dir_.c_str(), 1);
  ::setenv("VT_LAUNCH_SHARED", "inherited", 1);
  // The script prints its own environment, so the output shows what the child really received.
  ScriptAdapter a("env");
  RunSpec s = Spec();
  s.ExtraEnv = {{"VT_LAUNCH_SHARED", "from-run"}, {"VT_LAUNCH_NEW", "x=y"}};
  auto p = Run(a, s, nullptr);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Wait());
  ::unsetenv("MARROWBAY_TOKEN");
  ::unsetenv("marrowbay_tool_task");
  ::unsetenv("MARROWBAY_CONFIG_DIR");
  ::unsetenv("VT_LAUNCH_SHARED");

  const std::string& out = p->Stdout();
  EXPECT_THAT(out, Not(HasSubstr("secret-token")));
  EXPECT_THAT(out, HasSubstr("marrowbay_tool_task=t-1\n"));
  EXPECT_THAT(out, HasSubstr("MARROWBAY_CONFIG_DIR=" + dir_ + "\n"));
  // The value holds an equals sign itself, so this also checks that only the first one separates
  // name and value.
  EXPECT_THAT(out, HasSubstr("VT_LAUNCH_NEW=x=y\n"));
  // The run's value wins and the name appears once.
  EXPECT_THAT(out, HasSubstr("VT_LAUNCH_SHARED=from-run\n"));
  EXPECT_EQ(out.find("VT_LAUNCH_SHARED="), out.rfind("VT_LAUNCH_SHARED="));
  // The started command carries the same environment.
  int shared = 0;
  // A shell may merge duplicate names before env prints them, so the vector handed to the process
  // is counted too. rfind with position 0 matches at the start of the entry only.
  for (const auto& e : *p->Cmd().env) shared += e.rfind("VT_LAUNCH_SHARED=", 0) == 0;
  EXPECT_EQ(shared, 1);
}

// PWD names the run's folder, not the agent's (a shell would correct it by
// itself, so the started command's environment is what is checked).
TEST_F(LaunchTest, PwdIsTheRunFolder) {
  const char* was = std::getenv("PWD");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = was ? was : "";
  ::setenv("PWD", "/somewhere/else", 1);
  ScriptAdapter a("true");
  auto p = Run(a, Spec(), nullptr);
  // A relative folder is no PWD: none is passed on.
  RunSpec relative = Spec();
  relative.Dir = ".";
  auto q = Run(a, relative, nullptr);
  // Restored before the fatal assertions, so a failed start can't leave the changed PWD to later
  // tests.
  if (was) {
    ::setenv("PWD", saved.c_str(), 1);
  } else {
    ::unsetenv("PWD");
  }
  ASSERT_TRUE(p);
  ASSERT_TRUE(q);
  EXPECT_FALSE(p->Wait());
  EXPECT_FALSE(q->Wait());
  // Gathers every match instead of the first, so a duplicate PWD fails the check and an empty list
  // stands for none passed on.
  auto pwdOf = [](const RuntimeProc& r) {
    std::vector<std::string> pwd;
    for (const auto& e : *r.Cmd().env) {
      if (e.rfind("PWD=", 0) == 0) pwd.push_back(e);
    }
    return pwd;
  };
  EXPECT_THAT(pwdOf(*p), ElementsAre("PWD=" + dir_));
  EXPECT_THAT(pwdOf(*q), ElementsAre());
}

TEST_F(LaunchTest, RunsWithATierMapGetTheBucketGradleHome) {
  ::setenv("MARROWBAY_CONFIG_DIR", dir_.c_str(), 1);
  ::setenv("GRADLE_USER_HOME", (dir_ + "/user-gradle").c_str(), 1);
  // Printed without a line feed, so the output can be used directly as a path.
  ScriptAdapter a("printf '%s' \"$GRADLE_USER_HOME\"");
  // One run per tier set. "<failed>" matches none of the expected paths, so a run that didn't
  // start or finish properly shows up in the checks below.
  auto homeFor = [&](std::optional<std::map<std::string, bool>> tiers) {
    RunSpec s = Spec();
    s.Effective = std::move(tiers);
    auto p = Run(a, s, nullptr);
    if (!p || p->Wait()) return std::string("<failed>");
    return p->Stdout();
  };
  const std::string granted = homeFor(std::map<std::string, bool>{{"read", true}, {"write", false}});
  const std::string none = homeFor(std::map<std::string, bool>{});
  const std::string absent = homeFor(std::nullopt);
  ::unsetenv("MARROWBAY_CONFIG_DIR");
  ::unsetenv("GRADLE_USER_HOME");
  // MatchesRegex has to match the whole string, so nothing may follow "gradle". The bucket name is
  // 16 hex digits.
  EXPECT_THAT(granted, ::testing::MatchesRegex(dir_ + "/build/[0-9a-f]{16}/gradle"));
  EXPECT_TRUE(std::filesystem::is_directory(granted));
  // An empty map is a tier set of its own (nothing granted), with its own bucket.
  EXPECT_THAT(none, ::testing::MatchesRegex(dir_ + "/build/[0-9a-f]{16}/gradle"));
  EXPECT_NE(none, granted);
  // Without a tier map the inherited GRADLE_USER_HOME is left alone.
  EXPECT_EQ(absent, dir_ + "/user-gradle");
}

TEST_F(LaunchTest, PromptOnStandardInputOrAClosedInput) {
  struct Case {
    bool onStdin;
    std::string want;
  } cases[] = {
      // The prompt arrives whole, followed by end of input.
      {true, "line one\nline two|\n"},
      // Otherwise the input is empty and closed: cat ends at once and the
      // prompt is an argument.
      {false, "|line one\nline two\n"},
  };
  for (const auto& c : cases) {
    // cat copies standard input, then printf adds a bar and the first argument. What stands before
    // the bar came by input and what stands after it came as an argument, so a prompt sent both
    // ways would show twice.
    ScriptAdapter a("cat; printf '|%s\\n' \"$1\"", c.onStdin);
    RunSpec s = Spec();
    s.Text = "line one\nline two";
    auto p = Run(a, s, nullptr);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->Wait());
    EXPECT_EQ(p->Stdout(), c.want) << c.onStdin;
  }
}

TEST_F(LaunchTest, LargePromptOnStdinIsNotTruncated) {
  ScriptAdapter a("wc -c", true);
  RunSpec s = Spec();
  // 1 MiB is more than a Linux pipe holds by default (64 KiB), so the prompt can't be written in
  // one go before the child reads. Writing has to continue while the child runs.
  s.Text = std::string(1 << 20, 'z');
  auto p = Run(a, s, nullptr);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Wait());
  EXPECT_EQ(std::stoul(p->Stdout()), 1u << 20);
}

TEST_F(LaunchTest, LineReadingFeedsOnLineAndProgress) {
  // Covers a CRLF ending, an action with multi-byte text, an item without an action, a token line,
  // and a last line with a carriage return but no line feed. In Stdout() both "plain\r\n" and
  // "last\r" end as text plus one line feed.
  ScriptAdapter a("printf 'plain\\r\\nP:edit:改了 a.go\\nP:think\\nT:42\\nlast\\r'; printf 'err' >&2");
  RunSpec s = Spec();
  s.OnLine = sink_.OnLine();
  auto p = Run(a, s, sink_.Progress());
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Wait());
  EXPECT_EQ(p->Stdout(), "plain\nP:edit:改了 a.go\nP:think\nT:42\nlast\n");
  // Standard error is not normalised by line: no line feed is added to "err".
  EXPECT_EQ(p->Stderr(), "err");
  EXPECT_THAT(sink_.lines, ElementsAre("plain", "P:edit:改了 a.go", "P:think", "T:42", "last"));
  // Items with an empty action are dropped; the boundary item comes first.
  ASSERT_EQ(sink_.items.size(), 3u);
  EXPECT_EQ(sink_.items[0].kind, "permission");
  EXPECT_EQ(sink_.items[1], (Item{"edit", "改了 a.go", ""}));
  EXPECT_EQ(sink_.items[2], (Item{"context", "tokens", "42"}));
}

TEST_F(LaunchTest, WithoutACallbackOutputIsKeptByteForByte) {
  ScriptAdapter a("printf 'a\\r\\nP:edit:x\\nno end'");
  RunSpec s = Spec();
  // Setting OnLine is not enough to turn on line reading. With a null progress callback the
  // carriage return stays, nothing is added after "no end", and OnLine is never called.
  s.OnLine = sink_.OnLine();
  auto p = Run(a, s, nullptr);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Wait());
  EXPECT_EQ(p->Stdout(), "a\r\nP:edit:x\nno end");
  EXPECT_TRUE(sink_.lines.empty());
}

TEST_F(LaunchTest, BoundaryLineIsPrintedAndStreamedOnlyToStreamingRuntimes) {
  // Both rounds share the fixture's sink, so it is emptied first. The console line is expected
  // either way; only the progress item depends on SupportsStream().
  for (bool stream : {true, false}) {
    sink_.items.clear();
    sink_.printed.clear();
    ScriptAdapter a("true", false, stream);
    RunSpec s = Spec();
    s.NoBoundaryWhy = "没有边界计划";
    auto p = Run(a, s, sink_.Progress());
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->Wait());
    EXPECT_THAT(sink_.printed, ElementsAre("  🧱 外层边界：无 —— 没有边界计划"));
    if (stream) {
      EXPECT_THAT(sink_.items, ElementsAre(Item{"permission", "🧱 外层边界：无 —— 没有边界计划", ""}));
    } else {
      EXPECT_TRUE(sink_.items.empty());
    }
  }
}

TEST_F(LaunchTest, ThePlanAndGateSeeTheStart) {
  auto plan = std::make_shared<FakePlan>();
  plan->kind = "claude";
  std::string seenProgram;
  std::vector<std::string> preflightEnv;
  // Keeps the arguments for the checks after the run, and its empty error lets the start go on.
  plan->preflight = [&](const std::vector<std::string>& env, const std::string& program) {
    preflightEnv = env;
    seenProgram = program;
    return std::make_pair(std::string(), base::Error());
  };
  // Of the two variables this gate adds, only the first may reach the child. MARROWBAY_WS has to
  // be dropped even though it comes from the gate and not from the inherited environment.
  auto gate = std::make_shared<FakeGate>(
      true, std::vector<std::string>{"MARROWBAY_EXEC_GATE=/gate/gate.json", "MARROWBAY_WS=leak"});
  // Receives the plan's RuntimeKind(), hence VT_RELOCATED=claude below. The returned note becomes
  // a console line.
  svc_.authRelocation = [](const std::string& kind, std::vector<std::string> env, const std::string&) {
    env.push_back("VT_RELOCATED=" + kind);
    return std::make_pair(env, std::string("已改到边界内"));
  };

  ::setenv("MARROWBAY_TOKEN", "secret", 1);
  ScriptAdapter a("env");
  RunSpec s = Spec();
  s.Sandbox = plan;
  s.ExecGate = gate;
  // The value after --settings is what the plan is given as its rules file.
  s.Extra = {"--settings", "/rules.json"};
  auto p = Run(a, s, nullptr);
  ::unsetenv("MARROWBAY_TOKEN");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Wait());
  EXPECT_EQ(plan->seenGate, gate.get());
  EXPECT_EQ(plan->seenRules, "/rules.json");
  EXPECT_THAT(sink_.printed, ::testing::Contains("  🔑 已改到边界内"));
  EXPECT_THAT(p->Stdout(), HasSubstr("VT_RELOCATED=claude\n"));
  EXPECT_THAT(p->Stdout(), HasSubstr("MARROWBAY_EXEC_GATE=/gate/gate.json\n"));
  EXPECT_THAT(p->Stdout(), Not(HasSubstr("MARROWBAY_WS=")));
  // The adapter asks for plain "sh"; the preflight is given the resolved path.
  EXPECT_TRUE(seenProgram.ends_with("/sh")) << seenProgram;
  // The token must already be gone from the environment that the preflight sees.
  for (const auto& e : preflightEnv) EXPECT_THAT(e, Not(HasSubstr("secret")));

  // An inactive gate is neither handed to the plan nor put in the
  // environment; without a plan nothing is relocated.
  RunSpec t = Spec();
  // The same plan is used again, so seenGate changing from the first gate to null proves that this
  // start asked it anew.
  t.Sandbox = plan;
  t.ExecGate = std::make_shared<FakeGate>(false, std::vector<std::string>{"MARROWBAY_EXEC_GATE=/off"});
  p = Run(a, t, nullptr);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Wait());
  EXPECT_EQ(plan->seenGate, nullptr);
  EXPECT_THAT(p->Stdout(), Not(HasSubstr("MARROWBAY_EXEC_GATE=")));
  RunSpec u = Spec();
  p = Run(a, u, nullptr);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Wait());
  EXPECT_THAT(p->Stdout(), Not(HasSubstr("VT_RELOCATED=")));
}

// A boundary starter that starts the process itself, as the OS boundary's
// starter does, or fails its start.
class FakeStarter : public SandboxStarter {
 public:
  explicit FakeStarter(bool fail) : fail_(fail) {}
  base::Result<std::unique_ptr<platform::Process>> Start(const platform::CancelToken&,
                                                         const platform::ProcessSpec& spec) override {
    // Counted before the failure check, so a start that fails counts as well.
    ++starts;
    if (fail_) return base::Error::New("边界准备失败：测试", "boundary");
    return platform::StartProcess(spec);
  }
  int starts = 0;

 private:
  bool fail_;
};

TEST_F(LaunchTest, BoundaryStarterRunsTheWrappedCommand) {
  for (bool withProgress : {true, false}) {
    // A new starter for each round, so a count of 1 belongs to this round alone.
    auto starter = std::make_shared<FakeStarter>(false);
    auto plan = std::make_shared<FakePlan>();
    // Changes the command as well as naming a starter. "wrapped=yes" in the output then proves
    // that the process ran from the wrapped command and not from the adapter's own.
    plan->wrap = [&](const PreparedCommand& cmd) {
      SandboxWrap w;
      w.cmd = cmd;
      // The environment is already set on the command when the plan wraps it, which this
      // dereference relies on.
      w.cmd.env->push_back("VT_WRAPPED=yes");
      w.description = "AppContainer：只读工作区";
      w.starter = starter;
      return w;
    };
    sink_.printed.clear();
    ScriptAdapter a("printf 'P:read:a\\r\\nwrapped=%s' \"$VT_WRAPPED\"");
    RunSpec s = Spec();
    s.Sandbox = plan;
    auto p = Run(a, s, withProgress ? sink_.Progress() : ProgressFn());
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->Wait());
    EXPECT_EQ(starter->starts, 1);
    // The starter doesn't change how output is read. With a progress callback lines are normalised
    // and the last one gets a line feed; without one the bytes stay as written.
    EXPECT_EQ(p->Stdout(), withProgress ? "P:read:a\nwrapped=yes\n" : "P:read:a\r\nwrapped=yes");
    EXPECT_THAT(sink_.printed, ElementsAre("  🧱 外层边界：AppContainer：只读工作区"));
  }

  // A start without a plan goes through the services' wrap.
  auto failing = std::make_shared<FakeStarter>(true);
  // The starter's error has to come back from StartRuntime with its message unchanged.
  svc_.wrapWithoutPlan = [&](const platform::CancelToken&, const PreparedCommand& cmd) {
    return SandboxWrap{cmd, "x", failing};
  };
  ScriptAdapter a("true");
  auto r = StartRuntime({}, svc_, a, Spec(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "边界准备失败：测试");
}

TEST_F(LaunchTest, RefusalsLeaveNoProcess) {
  auto plan = std::make_shared<FakePlan>();
  plan->preflight = [](const std::vector<std::string>&, const std::string&) {
    return std::make_pair(std::string(), base::Error::New("登录文件在边界内读不到", "auth"));
  };
  // The script's only effect is to create this file. One check at the end therefore covers every
  // refused start that used it.
  const std::string marker = dir_ + "/ran";
  ScriptAdapter a("touch " + marker);

  // An argument execve cannot carry.
  RunSpec s = Spec();
  // Linux limits a single argument to 128 KiB, and this adapter passes the prompt as an argument.
  // The error has to count as an input channel error and name the prompt.
  s.Text = std::string(300000, 'p');
  auto r = StartRuntime({}, svc_, a, s, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsInputChannelError(r.error()));
  EXPECT_THAT(r.error().message(), HasSubstr("任务提示词"));

  // The login preflight.
  RunSpec planned = Spec();
  planned.Sandbox = plan;
  r = StartRuntime({}, svc_, a, planned, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "登录文件在边界内读不到");

  // A cancelled context.
  platform::CancelToken ctx;
  // Cancelled before the start is even asked for, so no running process is involved.
  ctx.Cancel("stop");
  r = StartRuntime(ctx, svc_, a, Spec(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is("canceled"));

  // A program that does not exist.
  class Missing : public ScriptAdapter {
   public:
    Missing() : ScriptAdapter("") {}
    PreparedCommand Command(const platform::CancelToken& c, const RunSpec& s) const override {
      PreparedCommand cmd = ScriptAdapter::Command(c, s);
      // Only the program is replaced; arguments, folder and cancel token stay as the base class
      // made them.
      cmd.program = "/nonexistent/vt-runtime";
      return cmd;
    }
  } missing;
  r = StartRuntime({}, svc_, missing, Spec(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is("not_found")) << r.error().message();

  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A start held at its gate: the command, environment and boundary are
// made while it is shut, the process only once it opens; a refused gate or
// an ended run starts nothing, and a start whose preparation fails does
// not wait for the gate.
TEST_F(LaunchTest, AHeldStartRunsOnlyOnceItsGateOpens) {
  // Atomic because the starting thread raises it while the test thread polls it.
  std::atomic<int> wraps{0};
  auto starter = std::make_shared<FakeStarter>(false);
  svc_.wrapWithoutPlan = [&](const platform::CancelToken&, const PreparedCommand& cmd) {
    ++wraps;
    return SandboxWrap{cmd, "测试边界", starter};
  };
  const std::string marker = dir_ + "/ran";
  ScriptAdapter a("touch " + marker + "; echo P:think:started");
  // Waits up to a second (500 tries, 2 ms apart) for the nth wrap. That count is the sign that a
  // start has got as far as making its boundary, which happens while the gate is still shut.
  auto waitForWrap = [&](int n) {
    for (int i = 0; i < 500 && wraps.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return wraps.load() >= n;
  };

  // Opened: the process starts after the opening, not before.
  RunSpec s = Spec();
  s.Hold = StartGate::Shut();
  auto held = std::async(std::launch::async, [&] { return StartRuntime({}, svc_, a, s, sink_.Progress()); });
  ASSERT_TRUE(waitForWrap(1));
  // Still unfinished after 150 ms, although the boundary is made: the start is waiting at the
  // gate. The checks that follow make sure it has had no effect yet.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(starter->starts, 0);
  EXPECT_FALSE(s.Hold.OpenedAt());
  {
    // Its lines are said when it is let go, where they always stood.
    std::lock_guard<std::mutex> lock(sink_.mu);
    EXPECT_TRUE(sink_.printed.empty());
    EXPECT_TRUE(sink_.items.empty());
  }
  s.Hold.Open();
  auto r = held.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE((*r)->Wait());
  EXPECT_THAT(sink_.printed, ElementsAre("  🧱 外层边界：测试边界"));
  ASSERT_FALSE(sink_.items.empty());
  EXPECT_EQ(sink_.items.front(), (Item{"permission", "🧱 外层边界：测试边界", ""}));
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(starter->starts, 1);
  s.Hold.Refuse(base::Error::New("太晚了", "canceled"));
  EXPECT_TRUE(s.Hold.OpenedAt());
  // Waiting on an opened gate gives an empty error, which converts to false, even after the late
  // refusal.
  EXPECT_FALSE(s.Hold.Wait({}));
  // Removed so that its absence further down speaks for the later starts only.
  std::filesystem::remove(marker);

  // Refused, or the run's context ends while it waits: no process, and
  // the refusal (or the cancellation) is the start's error. A refusal after
  // the opening changes nothing, nor an opening after the refusal.
  for (bool refuse : {true, false}) {
    RunSpec t = Spec();
    t.Hold = StartGate::Shut();
    platform::CancelToken ctx;
    // wraps keeps growing through the test, so each round waits for one more than it found: the
    // refused start for the second wrap, the cancelled one for the third.
    const int before = wraps.load();
    auto f = std::async(std::launch::async, [&] { return StartRuntime(ctx, svc_, a, t, nullptr); });
    ASSERT_TRUE(waitForWrap(before + 1));
    if (refuse) {
      t.Hold.Refuse(base::Error::New("这一趟先不跑了", "canceled"));
      t.Hold.Open();
    } else {
      ctx.Cancel("stop");
    }
    auto g = f.get();
    ASSERT_FALSE(g.ok());
    EXPECT_TRUE(g.error().Is("canceled"));
    if (refuse) {
      EXPECT_EQ(g.error().message(), "这一趟先不跑了");
    }
    EXPECT_FALSE(t.Hold.OpenedAt());
  }
  // Still the one start from the opened gate; neither waiting start reached the starter.
  EXPECT_EQ(starter->starts, 1);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(sink_.printed.size(), 1u);  // a start never let go says nothing

  // A preparation that fails ends the start as it would without a hold,
  // with the gate never opened.
  auto plan = std::make_shared<FakePlan>();
  // This wrap doesn't raise the counter, so the future is what gets waited on below.
  plan->wrap = [&](const PreparedCommand& cmd) { return SandboxWrap{cmd, "测试边界", starter}; };
  plan->preflight = [](const std::vector<std::string>&, const std::string&) {
    return std::make_pair(std::string(), base::Error::New("登录文件在边界内读不到", "auth"));
  };
  RunSpec u = Spec();
  u.Sandbox = plan;
  u.Hold = StartGate::Shut();
  auto failed = std::async(std::launch::async, [&] { return StartRuntime({}, svc_, a, u, nullptr); });
  ASSERT_EQ(failed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto h = failed.get();
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message(), "登录文件在边界内读不到");
  EXPECT_EQ(sink_.printed.size(), 2u);  // its boundary line, said when it failed
  EXPECT_EQ(starter->starts, 1);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(LaunchTest, ExitCodesAndRepeatedWait) {
  ScriptAdapter a("echo out; exit 3");
  auto p = Run(a, Spec(), nullptr);
  ASSERT_TRUE(p);
  base::Error first, second;
  // Two threads wait on the same process and both must get the same result. second is read only
  // after the join, so the two threads never touch it at once.
  std::thread other([&] { second = p->Wait(); });
  first = p->Wait();
  other.join();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first.Is("exit"));
  EXPECT_EQ(first.message(), "exit status 3");
  EXPECT_EQ(second.message(), first.message());
  EXPECT_EQ(p->ExitCode(), 3);
  // Output is kept when the run ends with an error.
  EXPECT_EQ(p->Stdout(), "out\n");
}

TEST_F(LaunchTest, LinesOverTheLimitEndReading) {
  // A line that fits with its line feed is kept; the next one that does not
  // is dropped with everything after it, and the writer is not left blocked.
  const std::size_t fits = kLineBufferMax - 1;
  ScriptAdapter a("printf 'first\\n'; head -c " + std::to_string(fits) +
                  " /dev/zero | tr '\\0' a; printf '\\n'; head -c " + std::to_string(kLineBufferMax + 10) +
                  " /dev/zero | tr '\\0' b; printf '\\nafter\\n'");
  RunSpec s = Spec();
  s.OnLine = sink_.OnLine();
  auto p = Run(a, s, sink_.Progress());
  ASSERT_TRUE(p);
  auto t0 = std::chrono::steady_clock::now();
  (void)p->Wait();
  // If reading stopped without emptying the pipe, the script would block on its output and this
  // wait would not end in time.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  ASSERT_EQ(sink_.lines.size(), 2u);
  EXPECT_EQ(sink_.lines[0], "first");
  EXPECT_EQ(sink_.lines[1].size(), fits);
  // 6 bytes for "first\n", then the long line and its line feed.
  EXPECT_EQ(p->Stdout().size(), 6 + fits + 1);
  EXPECT_EQ(p->Stdout().find('b'), std::string::npos);
  EXPECT_EQ(p->Stdout().find("after"), std::string::npos);
}

TEST_F(LaunchTest, CancelStopsTheWholeTreeIncludingAGrandchildThatLeftTheGroup) {
  // setsid puts the grandchild in a session and group of its own, so a signal to the runtime's
  // group can't reach it. exec lets sleep keep the pid that the shell wrote. "ready" is printed
  // only once both pid files have content, so the cancellation can't come before the processes
  // exist.
  ScriptAdapter a("(setsid sh -c 'echo $$ > gc.pid; exec sleep 300' &); "
                  "sh -c 'echo $$ > child.pid; exec sleep 300' & "
                  "while [ ! -s gc.pid ] || [ ! -s child.pid ]; do sleep 0.01; done; echo ready; sleep 300");
  RunSpec s = Spec();
  platform::CancelToken ctx;
  s.OnLine = [&](std::string_view line) {
    if (line == "ready") ctx.Cancel("user stop");
  };
  // The progress callback is needed although no item is checked: without one OnLine would not be
  // called and nothing would cancel the run.
  auto p = Run(a, s, sink_.Progress(), ctx);
  ASSERT_TRUE(p);
  auto t0 = std::chrono::steady_clock::now();
  base::Error err = p->Wait();
  // The sleeps last 300 seconds, so ending within 20 means they were stopped and did not run out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_TRUE(err.Is("canceled")) << err.message();
  for (const char* f : {"gc.pid", "child.pid"}) {
    std::string pid = ReadPid(f);
    ASSERT_FALSE(pid.empty()) << f;
    EXPECT_FALSE(platform::ProcessAlive(std::stoll(pid))) << f;
  }
}

TEST_F(LaunchTest, WhatTheRuntimeLeftRunningEndsWithIt) {
  // A background process that keeps standard output open would otherwise
  // hold the reader (and the wait) forever.
  ScriptAdapter a("sleep 300 & echo $! > bg.pid; setsid sh -c 'exec sleep 300' > /dev/null 2>&1 & "
                  "echo $! > bg2.pid; echo done");
  auto p = Run(a, Spec(), sink_.Progress());
  ASSERT_TRUE(p);
  auto t0 = std::chrono::steady_clock::now();
  // The script itself exits with 0, and ending its leftovers must not turn that into an error.
  EXPECT_FALSE(p->Wait());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(p->Stdout(), "done\n");
  for (const char* f : {"bg.pid", "bg2.pid"}) {
    std::string pid = ReadPid(f);
    ASSERT_FALSE(pid.empty()) << f;
    EXPECT_FALSE(platform::ProcessAlive(std::stoll(pid))) << f;
  }
}

TEST(LaunchHelpers, SettingsRulesFileAndNeutralize) {
  // The value after the first --settings counts, so "/a.json" wins over "/b.json". A flag at the
  // end with nothing after it gives an empty string instead of reading past the list.
  struct Case {
    std::vector<std::string> extra;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"--settings"}, ""},
      {{"-x", "--settings", "/a.json", "--settings", "/b.json"}, "/a.json"},
      {{"--settings", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SettingsRulesFile(c.extra), c.want);

  // Implementing OwnOSSandboxRuntime is what makes an adapter eligible; the added argument shows
  // whether it was asked.
  class OwnSandbox : public ScriptAdapter, public OwnOSSandboxRuntime {
   public:
    OwnSandbox() : ScriptAdapter("") {}
    std::vector<std::string> NeutralizeOwnSandbox(const std::vector<std::string>& extra) const override {
      auto out = extra;
      out.push_back("--no-sandbox");
      return out;
    }
  } own;
  RunSpec s;
  s.Extra = {"-a"};
  // The argument appears only when the run has a plan and the adapter implements the interface;
  // each of the other two checks lacks one of these. The spec passed in stays unchanged, so Extra
  // is still just "-a" for the last check.
  EXPECT_EQ(NeutralizeOwnSandboxIfOuterActive(own, s).Extra, (std::vector<std::string>{"-a"}));
  s.Sandbox = std::make_shared<FakePlan>();
  EXPECT_EQ(NeutralizeOwnSandboxIfOuterActive(own, s).Extra, (std::vector<std::string>{"-a", "--no-sandbox"}));
  ScriptAdapter plain("");
  EXPECT_EQ(NeutralizeOwnSandboxIfOuterActive(plain, s).Extra, (std::vector<std::string>{"-a"}));
}

TEST(ProcTree, PidChecksAndTaskkill) {
  // For kill(2), 0 means the caller's own process group, so a pid of 0 passed on would hit the
  // test program itself. These two calls must simply return.
  KillProcessGroup(0);
  KillProcessGroup(-5);
  EXPECT_EQ(AdoptRuntimeProcess(0).message(), "pid=0 不合法");
  EXPECT_TRUE(AdoptRuntimeProcess(1));  // not a child of this process
  // With neither a tool path nor a Windows folder given, the default location is used. A trailing
  // backslash on the folder is not doubled, and a given tool path wins over the folder.
  EXPECT_EQ(TaskkillArgv(42, "", ""),
            (std::vector<std::string>{"C:\\Windows\\System32\\taskkill.exe", "/T", "/F", "/PID", "42"}));
  EXPECT_EQ(TaskkillArgv(7, "", "D:\\Win\\")[0], "D:\\Win\\System32\\taskkill.exe");
  EXPECT_EQ(TaskkillArgv(7, "C:\\tools\\taskkill.exe", "D:\\Win")[0], "C:\\tools\\taskkill.exe");
}

}  // namespace
}  // namespace runtimes
