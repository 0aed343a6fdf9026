/*
 * Runs the next-step decision over a table of inputs, then feeds turns through ObserveTurn to see
 * how they build the ledger that the decision reads. The figures in the rows, such as 52 turns, 3
 * spin rounds and 3 recoveries, rest on the default budget, so a new default means new rows.
 * Reasons are matched by a fragment, which leaves the rest of the wording free.
 */
#include "executor/next_step.h"

#include <gtest/gtest.h>

#include "executor/main_loop.h"

namespace executor {
namespace {

// Numbers the steps from 1 in the order given and leaves the revision alone, since the ObserveTurn
// test checks how that is assigned.
vocab::TaskPlan Plan(std::vector<std::pair<std::string, std::string>> steps) {
  vocab::TaskPlan p;
  int n = 1;
  for (auto& [text, state] : steps) p.steps.push_back({n++, text, state});
  return p;
}

struct Row {
  const char* name;
  std::string verdict;
  vocab::TurnIntent intent;
  // Left unset, it reaches the decision as a null state, the case of a loop without a ledger.
  std::optional<vocab::LoopState> state;
  bool deliverable = false;
  bool verify_step = false;
  int files = 0;
  vocab::LoopBudget budget;
  int code;
  // An empty fragment is found in every string, so such a row checks the code alone.
  std::string reason_has;
};

vocab::LoopState With(std::function<void(vocab::LoopState&)> f) {
  vocab::LoopState s;
  f(s);
  return s;
}

TEST(DecideNextStep, Table) {
  // The step marked "current" makes the plan unfinished and supplies the name that the expected
  // reasons quote.
  auto unfinished = With([](auto& s) { s.plan = Plan({{"写完报告", "done"}, {"核对数字", "current"}}); });
  auto finished = With([](auto& s) { s.plan = Plan({{"写完报告", "done"}}); });
  // With its one step done, this plan has nothing unfinished and so does not hold back a delivery.
  auto unfinished_at_limit = With([](auto& s) {
    s.plan = Plan({{"写完报告", "done"}, {"核对数字", "current"}});
    // Reaches the default limit exactly, showing that the limit takes effect at 52 and not at 53.
    s.turns = 52;
  });
  auto at_limit = With([](auto& s) { s.turns = 52; });
  vocab::LoopBudget zero_recoveries;
  // Shows that a budget of zero allows no retry at all, even without a ledger.
  zero_recoveries.MaxContentRecoveries = 0;
  // Neighbouring rows often differ in one input, which pins down the branch. "answer verify idle"
  // and "answer verify again" differ in files changed, 0 against 2, and go from kStop to
  // kCheckPlanStep; "failed spent" and "failed two spent" differ in recoveries, 3 against 2, and
  // go from kStop to kRetryAfterFailure.
  const Row rows[] = {
      {"credential", "WAITING_CREDENTIAL", vocab::TurnIntent::Answer(), {}, false, false, 0, {}, kWaitForPerson, "没登录"},
      {"permission", "WAITING_PERMISSION", {}, {}, false, false, 0, {}, kWaitForPerson, "缺一档权限"},
      {"blocked", "SUCCESS", vocab::TurnIntent::Blocked(), {}, false, false, 0, {}, kWaitForPerson, "只有你能定"},
      {"spin", "FAILED", {}, With([](auto& s) { s.spin_rounds = 3; }), false, false, 0, {}, kStop, "连续 3 轮"},
      {"answer done", "", vocab::TurnIntent::Answer(), finished, false, false, 0, {}, kDelivered, "答复／结果"},
      {"answer plan open", "SUCCESS", vocab::TurnIntent::Answer(), unfinished, false, false, 0, {}, kContinue,
       "正在做：核对数字"},
      {"answer verify idle", "SUCCESS", vocab::TurnIntent::Answer(), unfinished, true, true, 0, {}, kStop,
       "交付物在盘上"},
      {"answer verify again", "SUCCESS", vocab::TurnIntent::Answer(), unfinished, true, true, 2, {}, kCheckPlanStep,
       "（核对数字）"},
      {"answer deliverable", "PARTIAL_SUCCESS", vocab::TurnIntent::Answer(), unfinished, true, false, 0, {},
       kCheckPlanStep, "只核计划里剩下的那一步"},
      {"answer denied", "DENIED", vocab::TurnIntent::Answer(), {}, false, false, 0, {}, kStop, "认不出的结论（DENIED）"},
      {"success plan open", "SUCCESS", {}, unfinished, false, false, 0, {}, kContinue, "Agent SUCCESS 不等于 Task DONE"},
      {"success", "SUCCESS", {}, finished, false, false, 0, {}, kDelivered, "交付成了"},
      {"success at turn limit", "SUCCESS", {}, With([](auto& s) { s.turns = 60; }), false, false, 0, {}, kDelivered, ""},
      {"turn limit", "FAILED", {}, at_limit, false, false, 0, {}, kStop, "已经跑满 52 轮"},
      // The limit holds whatever the verdict: no turn goes on past it.
      {"success plan open at limit", "SUCCESS", {}, unfinished_at_limit, false, false, 0, {}, kStop, "已经跑满 52 轮"},
      {"answer plan open at limit", "SUCCESS", vocab::TurnIntent::Answer(), unfinished_at_limit, true, false, 0, {},
       kStop, "已经跑满 52 轮"},
      {"partial at limit", "PARTIAL_SUCCESS", {}, at_limit, false, false, 0, {}, kStop, "已经跑满 52 轮"},
      {"failed spent", "FAILED", {}, With([](auto& s) { s.content_recoveries = 3; }), false, false, 0, {}, kStop,
       "预算已用尽（3 次）"},
      {"failed two spent", "FAILED", {}, With([](auto& s) { s.content_recoveries = 2; }), false, false, 0, {},
       kRetryAfterFailure, "换个做法"},
      {"failed no budget", "FAILED", {}, {}, false, false, 0, zero_recoveries, kStop, "预算已用尽（0 次）"},
      {"failed no ledger", "FAILED", {}, {}, false, false, 0, {}, kRetryAfterFailure, "再来一轮"},
      {"partial", "PARTIAL_SUCCESS", {}, {}, false, false, 0, {}, kContinue, "补上"},
      {"insufficient", "INSUFFICIENT_EVIDENCE", {}, {}, false, false, 0, {}, kContinue, "补证据"},
      {"tool channel", "TOOL_CHANNEL_INCOMPATIBLE", {}, {}, false, false, 0, {}, kStop, "换一家"},
      {"execution failed", "EXECUTION_FAILED", {}, {}, false, false, 0, {}, kStop, "（EXECUTION_FAILED）"},
  };
  for (const Row& r : rows) {
    NextStepInput in;
    in.verdict = r.verdict;
    in.intent = r.intent;
    // The pointer leads into the row, which outlives the call.
    in.state = r.state ? &*r.state : nullptr;
    in.deliverable_on_disk = r.deliverable;
    in.verify_step_turn = r.verify_step;
    in.files_changed = r.files;
    // Replaces the budget that NextStepInput starts with, so a row can set its own limits.
    in.budget = r.budget;
    NextStepDecision d = DecideNextStep(in);
    EXPECT_EQ(d.code, r.code) << r.name;
    EXPECT_NE(d.reason.find(r.reason_has), std::string::npos) << r.name << ": " << d.reason;
  }
}

TEST(DecideNextStep, RepeatedVerdictSpinsAfterThreeRepeats) {
  // Each continuing turn is observed; the fourth identical turn stops the loop.
  LoopContext lc;
  TurnResult r;
  r.another = true;
  r.verdict = "PARTIAL_SUCCESS";
  // The first turn has no earlier one to repeat, so four equal turns make three spin rounds.
  for (int i = 0; i < 4; ++i) ObserveTurn(lc, r, base::Time::NowUTC());
  EXPECT_EQ(lc.state.spin_rounds, 3);
  NextStepInput in;
  in.verdict = "PARTIAL_SUCCESS";
  in.state = &lc.state;
  // PARTIAL_SUCCESS alone would continue, and four turns are far from the turn limit, so the stop
  // comes from the spin count.
  EXPECT_EQ(DecideNextStep(in).code, kStop);
}

TEST(ObserveTurn, PlanRevisionCompactionAndProof) {
  LoopContext lc;
  // The proof recorded below must carry this segment number, or ExecVerifiedEarlierOf would not
  // accept it.
  lc.requirement_segment = 2;
  TurnResult r;
  r.another = true;
  r.verdict = "SUCCESS";
  r.plan = Plan({{"a", "current"}});
  r.verifications_passed = 1;
  // Large token counts marked as observable bring on a compaction after a single turn, whereas lc2
  // below, which reports no usage, needs ten turns.
  r.usage_observable = true;
  r.input_tokens = 100000;
  r.cache_read_tokens = 20000;
  // A turn that ends in a plan check must mark the next one as the verifying turn, which
  // DecideNextStep reads as verify_step_turn.
  r.code = kCheckPlanStep;
  r.progress_seq = 17;
  ObserveTurn(lc, r, base::Time::NowUTC());
  EXPECT_EQ(lc.state.plan->revision, 1);
  EXPECT_TRUE(lc.state.exec_verified);
  EXPECT_EQ(lc.state.exec_verified_segment, 2);
  EXPECT_TRUE(ExecVerifiedEarlierOf(&lc));
  EXPECT_TRUE(lc.compact_next_turn);
  // Compacting starts the context count again from zero and adds one to the compactions.
  EXPECT_EQ(lc.state.context_tokens, 0);
  EXPECT_EQ(lc.state.compactions, 1);
  EXPECT_TRUE(lc.verify_step_turn);
  EXPECT_EQ(lc.progress_seq, 17);
  EXPECT_EQ(lc.last.turns, 1);

  // The same plan keeps its revision; a changed one gets the next.
  r.verifications_passed = 0;
  // A changed file without a passed verification withdraws the proof recorded by the first turn.
  r.files_changed = 1;
  r.usage_observable = false;
  // A retry after a failure is what uses up a content recovery.
  r.code = kRetryAfterFailure;
  ObserveTurn(lc, r, base::Time::NowUTC());
  EXPECT_EQ(lc.state.plan->revision, 1);
  EXPECT_FALSE(lc.state.exec_verified);
  EXPECT_EQ(lc.state.content_recoveries, 1);
  // The text stays the same and just the state moves to done, which is enough for a new revision.
  r.plan = Plan({{"a", "done"}});
  ObserveTurn(lc, r, base::Time::NowUTC());
  EXPECT_EQ(lc.state.plan->revision, 2);
  EXPECT_EQ(PlanUnfinishedCount(lc.state.plan), 0);

  // Ten continuing turns since the last compaction compact again.
  LoopContext lc2;
  TurnResult plain;
  plain.another = true;
  plain.verdict = "PARTIAL_SUCCESS";
  // Nine turns stay one short of the threshold and the tenth reaches it. The verdict repeats all
  // along, but observing turns does not itself stop the loop.
  for (int i = 0; i < 9; ++i) ObserveTurn(lc2, plain, base::Time::NowUTC());
  EXPECT_FALSE(lc2.compact_next_turn);
  ObserveTurn(lc2, plain, base::Time::NowUTC());
  EXPECT_TRUE(lc2.compact_next_turn);
  // The count of turns since the last compaction starts over once one is due.
  EXPECT_EQ(lc2.state.resume_turns, 0);
}

// A streak belongs to one class: the other class restarts it at 1, and the empty signal clears it,
// so the last rate_limit counts as 1 and not 2.
TEST(LoopContext, SwitchStreak) {
  LoopContext lc;
  EXPECT_EQ(lc.NoteSwitchSignal("quota_exhausted"), 1);
  EXPECT_EQ(lc.NoteSwitchSignal("quota_exhausted"), 2);
  EXPECT_EQ(lc.NoteSwitchSignal("rate_limit"), 1);
  EXPECT_EQ(lc.NoteSwitchSignal(""), 0);
  EXPECT_EQ(lc.NoteSwitchSignal("rate_limit"), 1);
}

}  // namespace
}  // namespace executor
