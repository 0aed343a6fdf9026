/*
 * Checks UnifiedDiff against literal hunk text, headers included, and SplitLinesKeep against
 * literal line lists. Inputs are tiny strings or numbered lines, so every expected header can be
 * worked out by hand. The limits are tested from both sides: hunk merging, the line count that
 * switches to the whole-file form, the byte cap and the NUL probe.
 */
#include "toolchannel/unified_diff.h"

#include <gtest/gtest.h>

#include <string>

namespace toolchannel {
namespace {

// Yields n lines counted from 0, each with its line feed, so the marker for a missing final
// newline never shows up in these diffs.
std::string Numbered(int n, const std::string& prefix = "l") {
  std::string s;
  for (int i = 0; i < n; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

TEST(UnifiedDiff, SmallCases) {
  struct Case {
    std::string name, old_text, new_text;
    std::string hunk;
  } cases[] = {
      {"one line changed", "a\nb\nc\n", "a\nB\nc\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"created without newline", "", "x", "@@ -1,0 +1,1 @@\n+x\n\\ No newline at end of file\n"},
      {"equal", "a\nb\n", "a\nb\n", ""},
      {"deleted all", "a\n", "", "@@ -1,1 +1,0 @@\n-a\n"},
      {"tie puts the deletion first", "a\n", "b\n", "@@ -1,1 +1,1 @@\n-a\n+b\n"},
  };
  for (const auto& c : cases) {
    // The cap lies far above each expected hunk, so `truncated` must stay false.
    DiffText d = UnifiedDiff(c.old_text, c.new_text, 8192);
    EXPECT_EQ(d.hunk, c.hunk) << c.name;
    EXPECT_FALSE(d.truncated) << c.name;
  }
}

TEST(UnifiedDiff, ChangesFiveApartShareAHunkSixApartDoNot) {
  std::string base = Numbered(20);
  auto change = [&](std::initializer_list<int> at) {
    std::string s;
    for (int i = 0; i < 20; ++i) {
      bool hit = false;
      for (int a : at) hit = hit || a == i;
      s += (hit ? "X" : "l") + std::to_string(i) + "\n";
    }
    return s;
  };
  auto hunks = [](const std::string& h) {
    int n = 0;
    for (std::size_t p = h.find("@@ -"); p != std::string::npos; p = h.find("@@ -", p + 1)) ++n;
    return n;
  };
  // Each change is a deletion and an insertion; changed lines 5 apart put
  // 5 operations between the last of one change and the first of the next.
  EXPECT_EQ(hunks(UnifiedDiff(base, change({5, 10}), 0).hunk), 1);
  EXPECT_EQ(hunks(UnifiedDiff(base, change({5, 11}), 0).hunk), 2);
  EXPECT_EQ(UnifiedDiff(base, change({5, 11}), 0).hunk,
            "@@ -4,5 +4,5 @@\n l3\n l4\n-l5\n+X5\n l6\n l7\n@@ -10,5 +10,5 @@\n l9\n l10\n-l11\n+X11\n l12\n l13\n");
}

TEST(UnifiedDiff, LargeInputsTakeTheWholeFileForm) {
  DiffText d = UnifiedDiff(Numbered(3001), "x\n", 0);
  EXPECT_TRUE(d.truncated);
  EXPECT_EQ(d.hunk.substr(0, 20), "@@ -1,3001 +1,1 @@\n-");
  EXPECT_NE(d.hunk.find("\n+x\n"), std::string::npos);
  // Within the cap it is still flagged.
  DiffText small = UnifiedDiff(Numbered(3001, ""), "", 1 << 20);
  // The output is about 17 KB against a cap of 1 MiB, so the flag comes from the form alone and no
  // cut mark is added.
  EXPECT_TRUE(small.truncated);
  EXPECT_EQ(small.hunk.find("…（已截断）"), std::string::npos);
  // An unchanged long file has no hunk at all.
  DiffText same = UnifiedDiff(Numbered(3001), Numbered(3001), 0);
  EXPECT_EQ(same.hunk, "");
  EXPECT_FALSE(same.truncated);
  // 3000 lines still get the line diff.
  DiffText exact = UnifiedDiff(Numbered(3000), Numbered(2999) + "end\n", 8192);
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.hunk, "@@ -2998,3 +2998,3 @@\n l2997\n l2998\n-l2999\n+end\n");
}

TEST(UnifiedDiff, CapCutsAndMarks) {
  DiffText d = UnifiedDiff("a\nb\nc\n", "a\nB\nc\n", 10);
  EXPECT_TRUE(d.truncated);
  // The first 10 bytes are kept and the mark is added after them, so a cut hunk is longer than its
  // cap.
  EXPECT_EQ(d.hunk, std::string("@@ -1,3 +1") + "\n…（已截断）\n");
}

TEST(UnifiedDiff, NulWithinTheProbeMeansBinary) {
  // Index 7999 is the last byte inside the 8000-byte probe and index 8000 the first one outside
  // it.
  std::string at7999(8100, 'a');
  at7999[7999] = '\0';
  std::string at8000(8100, 'a');
  at8000[8000] = '\0';
  EXPECT_EQ(UnifiedDiff(at7999, "b\n", 8192).hunk, "");
  EXPECT_EQ(UnifiedDiff("b\n", at7999, 8192).hunk, "");
  EXPECT_NE(UnifiedDiff(at8000, "b\n", 8192).hunk, "");
}

TEST(SplitLinesKeep, KeepsLineFeedsAndMarksTheLastLine) {
  EXPECT_TRUE(SplitLinesKeep("").empty());
  EXPECT_EQ(SplitLinesKeep("a\nb\n"), (std::vector<std::string>{"a\n", "b\n"}));
  EXPECT_EQ(SplitLinesKeep("a\nb"), (std::vector<std::string>{"a\n", "b\n\\ No newline at end of file\n"}));
}

}  // namespace
}  // namespace toolchannel
