#include "front/table_writer.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/terminal_text.h"

namespace front {
namespace {

TEST(TableCellWidth, CountsWideBlocksAsTwoCells) {
  struct Case {
    const char* text;
    int width;
  } cases[] = {
      {"", 0},
      {"ab", 2},
      {"名字", 4},
      {"\xEF\xBC\xA1", 2},          // U+FF21 full-width A
      {"\xEF\xBD\xA1", 1},          // U+FF61 half-width katakana full stop
      {"\xEF\xBF\xA6", 2},          // U+FFE6 full-width won sign (last of its block)
      {"\xEF\xBF\xA7", 1},          // U+FFE7 just past it
      {"\xE1\x84\x80", 2},          // U+1100 Hangul Jamo
      {"\xE1\x85\xA0", 1},          // U+1160 past the initials
      {"\xEA\xB0\x80", 2},          // U+AC00 Hangul syllable
      {"\xF0\xA0\x80\x80", 2},      // U+20000 supplementary ideograph
      {"e\xCC\x81", 2},             // e + combining acute: two code points
      {"\x01\x7F", 2},              // control characters count one each
      {"\xFF\xFE", 2},              // invalid bytes: one each
      {"\xE5\x90", 2},              // truncated sequence: one per byte
  };
  for (const auto& c : cases) EXPECT_EQ(TableCellWidth(c.text), c.width) << c.text;
}

TEST(PadDisplay, PadsToCellsAndNeverCuts) {
  EXPECT_EQ(PadDisplay("名", 4), "名  ");
  EXPECT_EQ(PadDisplay("abcdef", 4), "abcdef");
  EXPECT_EQ(PadDisplay("ab", 2), "ab");
}

TEST(CjkTabWriter, AlignsMixedTextByCells) {
  std::ostringstream out;
  CjkTabWriter tw(out, 2);
  tw << "名字\tX\n"
     << "ab\tY\n";
  ASSERT_TRUE(tw.Flush().ok());
  EXPECT_EQ(out.str(),
            "名字  X\n"
            "ab    Y\n");
}

// What reaches the terminal lines up: the writer's escapes for control
// characters, bidi controls and stray bytes are counted where they stand.
TEST(CjkTabWriter, CellsAreMeasuredAsTheTerminalWriterShowsThem) {
  std::ostringstream sink;
  base::TerminalSafeBuf filter(sink.rdbuf());
  std::ostream out(&filter);
  CjkTabWriter tw(out, 2);
  tw << "NAME\tSTATE\n"
     << "a\x1b[2J\x07\tok\n"
     << "rlo\xe2\x80\xae\xff\tok\n"
     << "plain\tok\n";
  ASSERT_TRUE(tw.Flush().ok());
  EXPECT_EQ(sink.str(),
            "NAME           STATE\n"
            "a\\x1b[2J\\a     ok\n"
            "rlo\\u202e\\xff  ok\n"
            "plain          ok\n");
}

TEST(CjkTabWriter, GoldenAgentsTable) {
  std::ostringstream out;
  CjkTabWriter tw(out, 2);
  tw << "AGENT\t角色\t状态\tRUNTIME\t机器\n"
     << "claude-code\t产品经理\tidle\tclaude-code\tmacbook\n"
     << "codex\t—\t运行中\tcodex\t—\n";
  ASSERT_TRUE(tw.Flush().ok());
  EXPECT_EQ(out.str(),
            "AGENT        角色      状态    RUNTIME      机器\n"
            "claude-code  产品经理  idle    claude-code  macbook\n"
            "codex        —         运行中  codex        —\n");
}

TEST(CjkTabWriter, LinesWithoutTabsAndRaggedRows) {
  std::ostringstream out;
  CjkTabWriter tw(out, 2);
  // The header has more columns than the rows; the plain line is untouched
  // and does not widen anything.
  tw << "a very long line without tabs\n"
     << "H1\tH2\tH3\tH4\n"
     << "xxxxxx\tyy\n";
  ASSERT_TRUE(tw.Flush().ok());
  EXPECT_EQ(out.str(),
            "a very long line without tabs\n"
            "H1      H2  H3  H4\n"
            "xxxxxx  yy\n");
}

TEST(CjkTabWriter, FlushOfNothingWritesNothingAndBufferEmpties) {
  std::ostringstream out;
  CjkTabWriter tw(out, 2);
  ASSERT_TRUE(tw.Flush().ok());
  EXPECT_EQ(out.str(), "");
  tw << "a\tb";
  ASSERT_TRUE(tw.Flush().ok());
  ASSERT_TRUE(tw.Flush().ok());
  EXPECT_EQ(out.str(), "a  b");  // no trailing newline added, second flush empty
}

TEST(CjkTabWriter, ReportsStreamFailure) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  CjkTabWriter tw(out, 2);
  tw << "a\tb\n";
  EXPECT_FALSE(tw.Flush().ok());
}

}  // namespace
}  // namespace front
