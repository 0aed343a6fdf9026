/*
 * Exercises the plan line from parsing to output: single steps, whole lines, splitting a plan out
 * of an answer, the prompt summary, the instruction text and JSON. Inputs are literal strings or
 * hand-built TaskPlan values, and the expected texts are spelled out in full, so a change in
 * wording, limits or JSON field order fails here.
 */
#include "vocab/plan_marker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vocab {
namespace {

TEST(PlanMarker, ParsesStepsWithTheirStates) {
  auto plan = ParsePlanLine("MARROWBAY_PLAN: 1[x] a | 2[>] b | 3[ ] c");
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->steps.size(), 3u);
  EXPECT_EQ(plan->steps[0].n, 1);
  EXPECT_EQ(plan->steps[0].text, "a");
  EXPECT_EQ(plan->steps[0].state, "done");
  EXPECT_EQ(plan->steps[1].state, "current");
  EXPECT_EQ(plan->steps[2].n, 3);
  EXPECT_EQ(plan->steps[2].state, "pending");
  EXPECT_EQ(plan->revision, 0);
  EXPECT_FALSE(plan->truncated);
}

// Covers the edges of a step: padded numbers and an upper-case mark pass, while a zero, missing or
// oversized number, an unknown mark, an empty text or swapped brackets fail. State and number are
// compared only for valid steps, since a rejected one may be partly filled.
TEST(PlanMarker, StepValidity) {
  struct Case {
    const char* step;
    bool ok;
    int n;
    const char* state;
  } cases[] = {
      {"1[X] a", true, 1, "done"},   {"01[x] a", true, 1, "done"}, {"7[  ] a", true, 7, "pending"},
      {"1[-] a", false, 0, ""},      {"[x] a", false, 0, ""},      {"0[x] a", false, 0, ""},
      {"1[x]", false, 0, ""},        {"1a[x] b", false, 0, ""},    {"1[xx] a", false, 0, ""},
      {"1] a [x", false, 0, ""},     {"00[x] a", false, 0, ""},    {"99999999999999999999[x] a", false, 0, ""},
  };
  for (const auto& c : cases) {
    ParsedStep s = ParsePlanStep(c.step);
    EXPECT_EQ(s.ok, c.ok) << c.step;
    if (c.ok) {
      EXPECT_EQ(s.n, c.n) << c.step;
      EXPECT_EQ(s.state, c.state) << c.step;
    }
  }
}

TEST(PlanMarker, LongStepTextIsCutAtEightyCodePoints) {
  std::string long_text;
  // Each of these characters takes three bytes in UTF-8, so a limit counted in bytes would cut far
  // earlier than 80 characters.
  for (int i = 0; i < 90; ++i) long_text += "字";
  ParsedStep s = ParsePlanStep("1[ ] " + long_text);
  ASSERT_TRUE(s.ok);
  std::string want;
  for (int i = 0; i < 80; ++i) want += "字";
  EXPECT_EQ(s.text, want + "…");
}

TEST(PlanMarker, TwentyStepsAtMost) {
  std::string line = "MARROWBAY_PLAN:";
  // Every step ends in '|', which also leaves an empty last piece that must be skipped. Steps 21
  // to 25 are valid, so the list stops at 20 and is marked truncated.
  for (int i = 1; i <= 25; ++i) line.append(" ").append(std::to_string(i)).append("[ ] s |");
  auto plan = ParsePlanLine(line);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->steps.size(), 20u);
  EXPECT_TRUE(plan->truncated);
  EXPECT_EQ(plan->steps.back().n, 20);
}

TEST(PlanMarker, SplitFindsDecoratedLastPlanLine) {
  // Two plan lines: the later one is taken and removed, the earlier one stays in the text as
  // written. The blank lines left at the end go too.
  auto s = SplitPlanLine("done.\n**MARROWBAY_PLAN: 1[x] old**\nmore\n> MARROWBAY_PLAN: 1[x] a | 2[>] b\n\n");
  ASSERT_TRUE(s.plan);
  EXPECT_EQ(s.plan->steps.size(), 2u);
  EXPECT_EQ(s.text, "done.\n**MARROWBAY_PLAN: 1[x] old**\nmore");

  auto wrapped = SplitPlanLine("answer\n**MARROWBAY_PLAN: 1[>] write**");
  ASSERT_TRUE(wrapped.plan);
  EXPECT_EQ(wrapped.text, "answer");
}

TEST(PlanMarker, SplitLeavesTextWhenPlanLineIsInvalid) {
  // Both pieces are invalid, one for its mark and one for its missing number, so there is no plan
  // and even the final newline must survive.
  const std::string text = "answer\nMARROWBAY_PLAN: 1[-] a | [x] b\n";
  auto s = SplitPlanLine(text);
  EXPECT_FALSE(s.plan);
  EXPECT_EQ(s.text, text);
  // After the marker there is nothing but decoration, which trims down to an empty plan.
  EXPECT_FALSE(ParsePlanLine("MARROWBAY_PLAN: ``**"));
  EXPECT_FALSE(ParsePlanLine("no marker 1[x] a"));
}

TEST(PlanMarker, Brief) {
  TaskPlan p;
  p.steps = {{1, "a", "done"}, {2, "b", "current"}, {3, "c", "pending"}};
  EXPECT_EQ(p.Brief(), "【当前计划】已完成 1 步，剩下：\n  ▶ 正在做：b\n  · 还没做：c");
  EXPECT_EQ(p.Current(), "b");
  EXPECT_TRUE(p.HasUnfinished());

  // With nothing left to do, the summary uses its closing sentence instead of an empty list.
  TaskPlan all_done;
  all_done.steps = {{1, "a", "done"}, {2, "b", "done"}};
  EXPECT_EQ(all_done.Brief(), "【当前计划】已完成 2 步，没有剩余步骤。");
  EXPECT_FALSE(all_done.HasUnfinished());
  EXPECT_EQ(all_done.Current(), "");

  EXPECT_EQ(Brief(std::nullopt), "");
  EXPECT_EQ(TaskPlan{}.Brief(), "");
  EXPECT_FALSE(HasUnfinished(std::nullopt));
}

TEST(PlanMarker, ProtocolFrameHasEightLinesAndTheLimit) {
  std::string f = PlanProtocolFrame();
  // Counts newlines, so the last line must end with one as well.
  EXPECT_EQ(std::count(f.begin(), f.end(), '\n'), 8);
  EXPECT_NE(f.find("  [x]=做完了\u3000[>]=正在做\u3000[ ]=还没做。最多 20 步，每步一句话。\n"), std::string::npos);
  EXPECT_TRUE(f.starts_with("【当前计划 —— MarrowBay 编排层要的一行】\n"));
}

TEST(PlanMarker, JsonRoundTrip) {
  TaskPlan p;
  p.revision = 2;
  p.steps = {{1, "a", "done"}};
  // Comparing the raw text also fixes the field order and checks that a false truncated flag is
  // omitted.
  const std::string golden = R"({"revision":2,"steps":[{"n":1,"text":"a","state":"done"}]})";
  EXPECT_EQ(base::WriteJson(ToJson(p)), golden);
  EXPECT_EQ(base::WriteJson(ToJson(TaskPlan{})), R"({"revision":0})");
  TaskPlan back;
  ASSERT_TRUE(FromJson(*base::ParseJson(golden), &back).ok());
  EXPECT_EQ(base::WriteJson(ToJson(back)), golden);
}

}  // namespace
}  // namespace vocab
