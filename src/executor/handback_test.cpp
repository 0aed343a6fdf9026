/*
 * Checks the hand-over probe against verdicts written out by hand. A stub scheduler returns a
 * prepared verdict, HandoffProbeOf turns it into a note, and the tests compare who is named ready
 * and which kinds form the pool. The last test carries a note from a missing scheduler on into the
 * release body.
 */
#include "executor/handback.h"

#include <gtest/gtest.h>

#include "executor/scheduler.h"
#include "executor/test_util.h"

namespace executor {
namespace {

// Answers every verdict with the one it was given.
class VerdictScheduler : public Scheduler {
 public:
  explicit VerdictScheduler(LocalVerdict v) : v_(std::move(v)) {}
  // HandoffProbeOf calls Verdict alone, so the other overrides return empty values just to make
  // the class complete.
  RuntimeChoice InitialChoice(const platform::CancelToken&) override { return {}; }
  LocalVerdict Verdict(const platform::CancelToken&, gateway::Client&, const vocab::CommandPayload&) override {
    return v_;
  }
  std::string DescribeVerdict(const std::string&, const LocalVerdict&) override { return {}; }
  RuntimeChoice Plan(const platform::CancelToken&, gateway::Client&, const vocab::CommandPayload&) override {
    return {};
  }
  void ForgetAvailability(const std::string&) override {}
  std::optional<Employee> FindEmployee(const platform::CancelToken&, gateway::Client&, const std::string&) override {
    return std::nullopt;
  }
  int HiredCount(const platform::CancelToken&, gateway::Client&) override { return 0; }
  AutoInstallOutcome AutoInstallRuntime(const platform::CancelToken&, gateway::Client&, const std::string&,
                                        const std::vector<std::string>&) override {
    return {};
  }

 private:
  LocalVerdict v_;
};

using HandoffProbeTest = testing::ExecutorTest;

// The ready kind and the pool fall back separately. With only claude ranked as primary, ready
// comes from the fallback " qwen ", trimmed to "qwen", while the pool is still the ranking. The
// candidates fill the pool only when nothing is ranked, and an empty kind in the ranking stays in
// the pool.
TEST_F(HandoffProbeTest, NamesTheFirstBackupAndTheRankedPool) {
  struct Case {
    const char* name;
    std::vector<RankedKind> ranked;
    std::string fallback;
    std::vector<std::string> candidates;
    std::string ready;
    std::vector<std::string> pool;
  } cases[] = {
      {"the first backup",
       {{"claude", "primary"}, {"codex", "backup"}, {"gemini", "backup"}},
       "qwen",
       {"claude", "codex"},
       "codex",
       {"claude", "codex", "gemini"}},
      {"no backup: the kind not logged in", {{"claude", "primary"}}, " qwen ", {"claude"}, "qwen", {"claude"}},
      {"a backup without an id: the kind not logged in", {{"claude", "primary"}, {"", "backup"}}, "qwen", {}, "qwen",
       {"claude", ""}},
      {"nothing ranked: the candidate kinds", {}, "", {"claude", "codex"}, "", {"claude", "codex"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalVerdict v;
    v.ranked = c.ranked;
    v.fallback_kind = c.fallback;
    v.candidate_kinds = c.candidates;
    VerdictScheduler s(v);
    vocab::CommandPayload task;
    task.id = "t1";
    const gateway::HandoffProbe note = HandoffProbeOf(&s, *client, task);
    // Holds for the last case too, where ready is empty: asked means that the scheduler answered,
    // not that it named somebody.
    EXPECT_TRUE(note.asked);
    EXPECT_EQ(note.ready, c.ready);
    EXPECT_EQ(note.pool, c.pool);
    EXPECT_EQ(note.why_not, "");
  }
}

// The reason for not asking stays in the note; the release body must have no handoff key at all.
TEST_F(HandoffProbeTest, WithoutASchedulerNobodyIsAskedAndTheReleaseSaysNothingOfIt) {
  vocab::CommandPayload task;
  task.id = "t1";
  const gateway::HandoffProbe note = HandoffProbeOf(nullptr, *client, task);
  EXPECT_FALSE(note.asked);
  EXPECT_EQ(note.why_not, "这台执行体没有调度器（不该发生），问不出来");
  gateway::ReleaseRequest r;
  r.release_kind = "task_failure";
  r.reason = "executor_shutdown";
  r.handoff = note;
  auto body = gateway::ReleaseBody(*client, task.id, r);
  // Has to stop the test on failure, because the next line reads the body.
  ASSERT_TRUE(body.ok());
  EXPECT_FALSE(body->contains("handoff")) << body->dump();
}

}  // namespace
}  // namespace executor
