// Marker parsing on text a Runtime or the gateway controls: broken UTF-8,
// very long lines, degenerate markers. Nothing may crash and results stay
// within their limits.
#include <gtest/gtest.h>

#include "vocab/ceiling.h"
#include "vocab/plan_marker.h"
#include "vocab/text_clip.h"
#include "vocab/turn_marker.h"

namespace vocab {
namespace {

TEST(MarkersHostile, PlanLineWithManyPiecesAndBrokenText) {
  std::string line = "MARROWBAY_PLAN:";
  // The bars produce 100000 empty pieces, which must not become steps or use up the step limit
  // before the two real ones.
  for (int i = 0; i < 100000; ++i) line += "|";
  line += " 1[x] \xff\xfe bad | 2[>] \xe4\xb8 cut";
  auto plan = ParsePlanLine(line);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->steps.size(), 2u);

  std::string huge = "MARROWBAY_PLAN:";
  for (int i = 1; i <= 5000; ++i) huge.append(" ").append(std::to_string(i)).append("[x] ").append(200, 'a').append(" |");
  plan = ParsePlanLine(huge);
  ASSERT_TRUE(plan);
  // Of 5000 declared steps 20 are kept and truncated records the loss; a text of 200 letters is
  // cut to 80 plus the ellipsis.
  EXPECT_EQ(plan->steps.size(), 20u);
  EXPECT_TRUE(plan->truncated);
  EXPECT_EQ(plan->steps[0].text, std::string(80, 'a') + "…");
}

TEST(MarkersHostile, DegenerateMarkers) {
  for (const char* t : {"MARROWBAY_PLAN:", "MARROWBAY_PLAN:[", "MARROWBAY_PLAN:]]][[[", "MARROWBAY_PLAN:1[", "MARROWBAY_PLAN:1]["}) {
    EXPECT_FALSE(ParsePlanLine(t)) << t;
    // When no plan can be read, the text must come back unchanged, marker included.
    EXPECT_EQ(SplitPlanLine(t).text, t);
  }
  EXPECT_TRUE(SplitTurnIntent("MARROWBAY_TURN:").intent.empty());
  EXPECT_EQ(StripProtocolMarkers("MARROWBAY_TURN:"), "");
  // Without a closing bracket this is not a marker, so it stays in the text.
  EXPECT_EQ(StripChildTaskMeta("[marrowbay:parent="), "[marrowbay:parent=");
  // The first perms= takes the rest up to the bracket as its value, so the second one ends up as a
  // ceiling entry.
  ChildTaskMeta m = ParseChildTaskMeta("[marrowbay:parent= perms= perms=a]");
  EXPECT_EQ(m.parent, "");
  EXPECT_EQ(m.ceiling, (std::vector<std::string>{"perms=a"}));
}

TEST(MarkersHostile, LongTextsAndInvalidBytes) {
  // 256 KiB of line feeds in front of the marker must neither hide it nor survive as text.
  std::string big(256 << 10, '\n');
  big += "MARROWBAY_TURN: answer";
  TurnSplit s = SplitTurnIntent(big);
  EXPECT_TRUE(s.intent.IsAnswer());
  EXPECT_EQ(s.text, "");

  // An invalid byte, a continuation byte without a start and a start byte without its
  // continuation.
  std::string bytes = "\xff\x80\xc3";
  EXPECT_EQ(OneLine(bytes, 1).empty(), false);
  EXPECT_FALSE(Clip(std::string(5000, '\xff')).empty());
  EXPECT_EQ(StripChildTaskMeta("\xff\n[marrowbay:parent=\xfe]"), "\xff");
}

}  // namespace
}  // namespace vocab
