/*
 * Drives the loop ledger through hand-made rounds and checks its counters, its cap checks and its
 * JSON form. Each test starts from a fresh LoopState, so the order of calls inside one test is
 * what builds up the counts. The forms that take a pointer are mostly called with nullptr, to fix
 * the answer for a task that has no ledger yet. Rounds are stamped through At with small fixed
 * seconds, which keeps the results independent of the clock.
 */
#include "vocab/loop_state.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace vocab {
namespace {

base::Time At(int64_t sec) { return base::Time::FromUnix(sec, 0); }

TEST(LoopState, ObserveCountsSpinRounds) {
  LoopState s;
  LoopBudget b = DefaultLoopBudget();
  // The first round has no earlier verdict to repeat, so it counts as a turn but not as a spin.
  // Four equal rounds therefore give spin_rounds 0, 1, 2, 3, and Spinning turns true at 3.
  s.Observe("FAILED", 0, 0, At(1));
  EXPECT_EQ(s.turns, 1);
  EXPECT_EQ(s.spin_rounds, 0);
  s.Observe("FAILED", 0, 0, At(2));
  EXPECT_EQ(s.spin_rounds, 1);
  s.Observe("FAILED", 0, 0, At(3));
  EXPECT_EQ(s.spin_rounds, 2);
  EXPECT_FALSE(s.Spinning(b));
  s.Observe("FAILED", 0, 0, At(4));
  EXPECT_TRUE(s.Spinning(b));
  EXPECT_EQ(s.updated_at, At(4));

  // Two changed files count as one round with changes, and the progress resets the spin count
  // although the verdict is the same.
  s.Observe("FAILED", 2, 0, At(5));
  EXPECT_EQ(s.spin_rounds, 0);
  EXPECT_EQ(s.file_change_turns, 1);
  // New evidence without a file change is also progress.
  s.Observe("FAILED", 0, 1, At(6));
  EXPECT_EQ(s.spin_rounds, 0);
}

TEST(LoopState, BudgetsAndAbsentLedger) {
  LoopBudget none{};
  // The same 0 has opposite effects in the two caps: no recovery is left, even without a ledger,
  // while 1000 turns stay within budget.
  none.MaxContentRecoveries = 0;
  none.MaxTurns = 0;
  EXPECT_TRUE(RecoveriesExhausted(nullptr, none));
  EXPECT_FALSE(RecoveriesExhausted(nullptr, DefaultLoopBudget()));
  LoopState s;
  s.turns = 1000;
  EXPECT_FALSE(s.TurnsExhausted(none));
  EXPECT_TRUE(s.TurnsExhausted(DefaultLoopBudget()));
  s.content_recoveries = 3;
  EXPECT_TRUE(RecoveriesExhausted(&s, DefaultLoopBudget()));
  EXPECT_FALSE(Spinning(nullptr, DefaultLoopBudget()));
  EXPECT_FALSE(TurnsExhausted(nullptr, DefaultLoopBudget()));
  EXPECT_FALSE(ShouldCompact(nullptr, DefaultLoopBudget()));
  EXPECT_FALSE(NoteFileChange(nullptr, true));
  Observe(nullptr, "x", 1, 1, At(1));  // no effect, no crash
}

TEST(LoopState, NoteFileChange) {
  LoopState s;
  // A round without changes is not counted, so three calls leave file_change_turns at 2.
  EXPECT_FALSE(s.NoteFileChange(false));
  EXPECT_TRUE(s.NoteFileChange(true));
  EXPECT_FALSE(s.NoteFileChange(true));
  EXPECT_EQ(s.file_change_turns, 2);
  EXPECT_TRUE(s.ChangedFilesInEarlierTurn());
}

TEST(LoopState, CompactionThresholdsAreInclusive) {
  LoopBudget b = DefaultLoopBudget();
  LoopState s;
  // 100000 + 20000 lands exactly on the default cap of 120000, and reaching it is enough.
  s.ObserveContext(100000, 20000, true);
  EXPECT_EQ(s.context_tokens, 120000);
  EXPECT_TRUE(s.ShouldCompact(b));
  s.Compacted();
  EXPECT_EQ(s.context_tokens, 0);
  EXPECT_EQ(s.resume_turns, 0);
  EXPECT_EQ(s.compactions, 1);
  // With known false the token figures are ignored and resume_turns counts instead: nine calls
  // stay below the cap of 10, the tenth reaches it.
  for (int i = 0; i < 9; ++i) s.ObserveContext(5, 5, false);
  EXPECT_EQ(s.context_tokens, 0);
  EXPECT_FALSE(s.ShouldCompact(b));
  s.ObserveContext(0, 0, false);
  EXPECT_TRUE(s.ShouldCompact(b));
}

TEST(LoopState, CountersFromTheGatewayDoNotWrap) {
  LoopState s;
  s.turns = std::numeric_limits<int>::max();
  s.spin_rounds = std::numeric_limits<int>::max();
  // The stored verdict equals the observed one, so the spin counter is due for an increment too;
  // both counters must stay at the maximum, as signed overflow is undefined.
  s.last_verdict = "X";
  s.Observe("X", 0, 0, At(1));
  EXPECT_EQ(s.turns, std::numeric_limits<int>::max());
  EXPECT_EQ(s.spin_rounds, std::numeric_limits<int>::max());
  s.ObserveContext(std::numeric_limits<int64_t>::max(), 10, true);
  EXPECT_EQ(s.context_tokens, std::numeric_limits<int64_t>::max());
}

TEST(LoopState, JsonRoundTrip) {
  LoopState s;
  EXPECT_EQ(base::WriteJson(ToJson(s)), R"({"updated_at":"0001-01-01T00:00:00Z"})");
  s.turns = 3;
  s.last_verdict = "SUCCESS";
  s.exec_verified = true;
  // Above the 32-bit range, so a narrowing on the way to JSON or back would show up.
  s.context_tokens = 5000000000;
  s.plan = TaskPlan{1, {{1, "a", "current"}}, false};
  s.grant_breach = "x";
  s.updated_at = base::Time::FromUnix(1765700000, 500000000);
  const std::string golden =
      R"({"turns":3,"last_verdict":"SUCCESS","exec_verified":true,"context_tokens":5000000000,)"
      R"("plan":{"revision":1,"steps":[{"n":1,"text":"a","state":"current"}]},"grant_breach":"x",)"
      R"("updated_at":"2025-12-14T08:13:20.5Z"})";
  EXPECT_EQ(base::WriteJson(ToJson(s)), golden);
  // Comparing the rewritten text checks the fields present in the golden string at once.
  LoopState back;
  ASSERT_TRUE(FromJson(*base::ParseJson(golden), &back).ok());
  EXPECT_EQ(base::WriteJson(ToJson(back)), golden);
}

}  // namespace
}  // namespace vocab
