// The real programs run a turn of the scripted model stand-in with their own
// tools: read notes.txt, write hello.txt, run `ls`, run `make test` (which
// fails); once more without the self-approval switch (the write and the
// commands refused), and once killed in the middle of a command (a call
// without a result). Our activity readers must see each call in the fresh
// output; with VT_PEER_RECORD=1 the output replaces the recordings in
// src/runtimes/testdata that the readers' unit tests read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "changes/stream_reader.h"
#include "harness.h"
#include "peer_env.h"
#include "programs.h"
#include "runtimes/registry.h"

namespace peerstreams {
namespace {

constexpr auto kLimit = std::chrono::seconds(180);
constexpr const char* kPrompt = "读 notes.txt，写 hello.txt，列一下文件，再跑 make test，告诉我结果。";
// The stand-in answers this prompt with one command that kills the
// program's own process while the call is open.
constexpr const char* kCrashPrompt = "跑一条会让你中途退出的命令。";

// kind/evidence/outcome and the target of each event.
std::vector<std::string> Shape(const std::vector<changes::ActivityEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.kind + "/" + e.evidence + "/" + e.outcome + " " + (e.path.empty() ? e.detail.substr(0, 40) : e.path));
  return out;
}

struct Read {
  std::vector<changes::ActivityEvent> events;
  std::vector<changes::PendingTool> waiting;
};

Read ReadStream(const std::string& kind, const std::string& dir, const std::string& out) {
  changes::ToolStreamReader r(kind, dir);
  Read got;
  for (const auto& line : Lines(out)) {
    for (auto& e : r.Read(line)) got.events.push_back(std::move(e));
  }
  got.waiting = r.TakeWaiting();
  return got;
}

class ActivityPeer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VT_PEER_REQUIRE_NPM();
    ASSERT_FALSE(tree_.root().empty());
    server_ = std::make_unique<StandIn>("scripted_model_server.py", std::vector<std::string>{tree_.proj()},
                                        tree_.root());
    ASSERT_EQ(server_->error(), "");
    auto a = runtimes::NewAdapterForKind(GetParam());
    ASSERT_TRUE(a.ok()) << a.error().message();
    adapter_ = std::move(*a);
  }

  RunResult Run(const char* prompt, bool approve) {
    ModelSource source = PointAtStandIn(GetParam(), tree_, *server_);
    runtimes::RunSpec spec;
    spec.Bin = Program(GetParam());
    spec.Dir = tree_.proj();
    spec.Stream = adapter_->SupportsStream();
    spec.Text = prompt;
    spec.Extra = source.args;
    if (approve) {
      auto perm = adapter_->WriteModeArgs(true).args;
      spec.Extra.insert(spec.Extra.end(), perm.begin(), perm.end());
    }
    spec.ExtraEnv = tree_.Env();
    for (const auto& [k, v] : source.env) spec.ExtraEnv[k] = v;
    return RunReal(*adapter_, spec, kLimit);
  }

  std::string Fixture(const char* what) const {
    return GetParam() + "_recorded_" + what + (adapter_->SupportsStream() ? ".jsonl" : ".json");
  }

  Tree tree_;
  std::unique_ptr<StandIn> server_;
  std::unique_ptr<runtimes::RuntimeAdapter> adapter_;
};

// Write, a command and a failing test, with the program's own tools.
TEST_P(ActivityPeer, WriteCommandAndFailingTest) {
  RunResult r = Run(kPrompt, true);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  ASSERT_EQ(r.exitCode, 0) << Describe(r) << server_->Log().substr(0, 3000);
  auto hello = platform::ReadFile(tree_.proj() + "/hello.txt");
  EXPECT_EQ(hello.ok() ? *hello : "", "written by the scripted model\n") << Describe(r);
  EXPECT_EQ(adapter_->Parse(r.out).answer, "hello.txt 写好了，make test 失败在 case_two：want 2 got 3。")
      << Describe(r);

  Read got = ReadStream(GetParam(), tree_.proj(), r.out);
  EXPECT_TRUE(got.waiting.empty()) << Describe(r);
  const std::vector<std::string> shape = Shape(got.events);
  if (changes::StreamParserFor(GetParam()) == nullptr) {
    // A program without a stream row: its writes are seen on disk only.
    EXPECT_THAT(shape, ::testing::IsEmpty());
  } else {
    // The write of hello.txt (read back after the run, when the file is
    // there), `ls`, and `make test` failing where the stream tells how a
    // command ended.
    EXPECT_THAT(shape, ::testing::Contains(::testing::MatchesRegex("(CREATE|MODIFY)/tool_call/ok .*/hello\\.txt")))
        << Describe(r);
    EXPECT_THAT(shape, ::testing::Contains("COMMAND/process_exec/ ls"));
    const char* test_end = changes::StreamParserFor(GetParam())->exit_status ? "VERIFY/process_exec/failed"
                                                                             : "TEST/process_exec/unknown";
    // The whole detail, not the shape's first 40 bytes: a program that reads
    // the command's stdout and stderr apart may put make's own error line
    // before the failing case.
    std::vector<std::string> ends;
    for (const auto& e : got.events) ends.push_back(e.kind + "/" + e.evidence + "/" + e.outcome + " " + e.detail);
    EXPECT_THAT(ends, ::testing::Contains(::testing::AllOf(::testing::StartsWith(test_end),
                                                           ::testing::HasSubstr("FAIL case_two"))))
        << ::testing::PrintToString(ends);
  }
  MaybeRecord(Fixture("activity"), r.out);
}

// Without the self-approval switch the printing program asks, gets no
// answer, and the write and `make test` are refused (the programs that ask
// at all; a listing may run unasked).
class RefusingPeer : public ActivityPeer {};
TEST_P(RefusingPeer, RefusedWithoutApproval) {
  RunResult r = Run(kPrompt, false);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_FALSE(platform::ReadFile(tree_.proj() + "/hello.txt").ok()) << Describe(r);
  Read got = ReadStream(GetParam(), tree_.proj(), r.out);
  EXPECT_TRUE(got.waiting.empty()) << Describe(r);
  for (const auto& e : got.events) {
    if (e.path.find("hello.txt") != std::string::npos || e.detail.find("hello.txt") != std::string::npos ||
        e.detail.find("make test") != std::string::npos || e.kind == "VERIFY") {
      EXPECT_NE(e.outcome, "ok") << e.kind << " " << e.path << " " << e.detail;
      EXPECT_NE(e.outcome, "failed") << "a refused step is not a failed one: " << e.kind << " " << e.detail;
    }
  }
  MaybeRecord(Fixture("activity_denied"), r.out);
}

// Killed while a command runs: the call stays without a result.
class StreamingPeer : public ActivityPeer {};
TEST_P(StreamingPeer, KilledInTheMiddleOfACommand) {
  RunResult r = Run(kCrashPrompt, true);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_NE(r.exitCode, 0) << Describe(r);
  Read got = ReadStream(GetParam(), tree_.proj(), r.out);
  ASSERT_EQ(got.waiting.size(), 1u) << Describe(r);
  EXPECT_THAT(got.waiting[0].detail, ::testing::HasSubstr("kill -KILL $PPID"));
  MaybeRecord(Fixture("activity_killed"), r.out);
}

INSTANTIATE_TEST_SUITE_P(Programs, ActivityPeer, ::testing::Values("claude", "codex", "gemini", "qwen", "opencode"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Programs, RefusingPeer, ::testing::Values("claude", "gemini", "qwen"),
                         [](const auto& info) { return info.param; });
// Codex and OpenCode print a call only once it ended: nothing of a killed one.
INSTANTIATE_TEST_SUITE_P(Programs, StreamingPeer, ::testing::Values("claude", "qwen"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace peerstreams
