/*
 * Covers the turn words, the search for the turn line and the removal of marker lines. The cases
 * also fix what happens to the surrounding text: trailing blanks go when a marker is taken out,
 * and the text stays byte for byte when no intent is found.
 */
#include "vocab/turn_marker.h"

#include <gtest/gtest.h>

namespace vocab {
namespace {

TEST(TurnMarker, Words) {
  struct Case {
    const char* word;
    const char* intent;
  } cases[] = {
      {"answer", "answer"},           {" Result ", "answer"},         {"QUESTION", "question"},
      {"needs_input", "question"},    {"need_user_input", "question"}, {"needs_user_input", "question"},
      {"blocked", "blocked"},         {"blocking", "blocked"},         {"needs_decision", "blocked"},
      {"blocked_question", "blocked"}, {"maybe", ""},                  {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTurnIntent(c.word).str(), c.intent) << c.word;
}

TEST(TurnMarker, SplitTakesTheLastMarkerIgnoringCase) {
  // Blank lines after the marker are skipped in the search, and those before it are trimmed once
  // it is gone.
  auto s = SplitTurnIntent("Here is the answer.\n\nmarrowbay_turn: Result\n  \n");
  EXPECT_EQ(s.intent.str(), "answer");
  EXPECT_TRUE(s.intent.IsAnswer());
  EXPECT_EQ(s.text, "Here is the answer.");

  auto decorated = SplitTurnIntent("x\n\t**`MARROWBAY_TURN: blocked`**\t");
  EXPECT_TRUE(decorated.intent.IsBlocking());
  EXPECT_EQ(decorated.text, "x");
}

TEST(TurnMarker, UnknownWordOrNoMarkerLeavesTextUnchanged) {
  // The marker is found but "maybe" names no intent, so its line stays in the text.
  const std::string t = "text\nMARROWBAY_TURN: maybe";
  auto s = SplitTurnIntent(t);
  EXPECT_TRUE(s.intent.empty());
  EXPECT_FALSE(s.intent.Explicit());
  EXPECT_EQ(s.text, t);

  // The trailing newlines must survive, since trimming belongs to the path that removes a marker.
  const std::string plain = "just text\n\n";
  EXPECT_EQ(SplitTurnIntent(plain).text, plain);
}

TEST(TurnMarker, StripProtocolMarkers) {
  // A lower-case marker goes only when an upper-case marker is in the text.
  EXPECT_EQ(StripProtocolMarkers("a\nmarrowbay_turn: answer\nb"), "a\nmarrowbay_turn: answer\nb");
  // The upper-case plan marker lets the text past the first check, and then the lower-case turn
  // line is dropped as well.
  EXPECT_EQ(StripProtocolMarkers("a\nmarrowbay_turn: answer\nb\nMARROWBAY_PLAN: 1[x] q\n \n"), "a\nb");
  EXPECT_EQ(StripProtocolMarkers("MARROWBAY_TURN: whatever\n- MARROWBAY_PLAN: junk"), "");
  // A marker in mid-line removes no line, yet it passes the first check, so the final newline is
  // still trimmed.
  EXPECT_EQ(StripProtocolMarkers("keep MARROWBAY_TURN: mid-line\n"), "keep MARROWBAY_TURN: mid-line");
}

TEST(TurnMarker, VerdictAllowsAnswerCard) {
  for (const char* v : {"", "SUCCESS", "PARTIAL_SUCCESS", "INSUFFICIENT_EVIDENCE"}) EXPECT_TRUE(VerdictAllowsAnswerCard(v)) << v;
  // "success" fails because the comparison respects case.
  for (const char* v : {"FAILED", "success"}) EXPECT_FALSE(VerdictAllowsAnswerCard(v)) << v;
}

}  // namespace
}  // namespace vocab
