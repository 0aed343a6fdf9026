#include "base/terminal_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace base {
namespace {

TEST(TerminalSafe, NeutralisesControlAndEscapeSequences) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, 中文 and emoji 😀", "plain text, 中文 and emoji 😀"},
      {"line one\n\tindented\n", "line one\n\tindented\n"},
      // Clear screen and set the window title.
      {"boom\x1b[2J\x1b]0;pwned\x07", "boom\\x1b[2J\\x1b]0;pwned\\a"},
      {"over\rwrite\b\f\v", "over\\rwrite\\b\\f\\v"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"del\x7f", "del\\x7f"},
      // C1 CSI (U+009B) and a raw 0x9b byte, which is not UTF-8.
      {"\xc2\x9b" "31m", "\\u009b31m"},
      {"\x9b" "31m", "\\x9b31m"},
      // Right-to-left override and a first-strong isolate.
      {"abc\xe2\x80\xae" "fdp.exe", "abc\\u202efdp.exe"},
      {"\xe2\x81\xa8x", "\\u2068x"},
      {"cut \xe4\xb8", "cut \\xe4\\xb8"},
      {"backslash \\x1b stays", "backslash \\x1b stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalSafe(c.in), c.want) << c.in;
}

TEST(TerminalSafe, PartialCharacterIsLeftForTheNextPiece) {
  std::string out;
  EXPECT_EQ(AppendTerminalSafe(out, "ab\xe4\xb8", false), 2u);
  EXPECT_EQ(out, "ab");
  // An invalid byte is not held back, even at the end.
  out.clear();
  EXPECT_EQ(AppendTerminalSafe(out, "ab\xff", false), 3u);
  EXPECT_EQ(out, "ab\\xff");
}

TEST(TerminalSafeBuf, FiltersEveryWriteAndJoinsSplitCharacters) {
  std::ostringstream sink;
  TerminalSafeBuf buf(sink.rdbuf());
  std::ostream out(&buf);
  const std::string text = "中\x1b[2J文";
  // One byte at a time: a character is split across every pair of writes.
  for (char c : text) out << c;
  out.write("\xe4\xb8", 2);
  out.flush();
  EXPECT_EQ(sink.str(), "中\\x1b[2J文");
  out << "\xad";
  EXPECT_EQ(sink.str(), "中\\x1b[2J文中");
  // A character cut off at the end comes out as escapes when the buffer finishes.
  out.write("\xe4", 1);
  buf.Finish();
  EXPECT_EQ(sink.str(), "中\\x1b[2J文中\\xe4");
}

}  // namespace
}  // namespace base
