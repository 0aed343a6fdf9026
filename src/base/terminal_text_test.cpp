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

TEST(HasHiddenCharacters, NamesThatCanShowAsAnother) {
  for (std::string_view plain : {"src/main.go", "文档/说明 v2.md", "emoji 😀.txt", "a\\b", ""}) {
    EXPECT_FALSE(HasHiddenCharacters(plain)) << plain;
  }
  const std::string hidden[] = {
      "a\x1b[31mb", "two\nlines", "tab\there", "cr\r", std::string("nul\0", 4), "del\x7f",
      "c1 \xc2\x9b", "bad utf8 \xff", "rlo \xe2\x80\xae" "gpj.exe", "isolate \xe2\x81\xa6", "rlm \xe2\x80\x8f",
      "alm \xd8\x9c", "ls \xe2\x80\xa8",
  };
  for (const auto& name : hidden) EXPECT_TRUE(HasHiddenCharacters(name)) << TerminalSafe(name);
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

TEST(TerminalSafeBuf, OwnStylesComeFromTheWriterAndNeverFromText) {
  struct Case {
    bool styled;
    std::string want;
  } cases[] = {
      {true,
       "id: \\x1b[31m\x1b[30;47m\xe2\x96\x80 \\x1b[0m\x1b[0m\n"
       "\x1b[30;47m\xe2\x96\x84\x1b[0m\n\ndone\n"},
      {false, "id: \\x1b[31m\xe2\x96\x80 \\x1b[0m\n\xe2\x96\x84\n\ndone\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream sink;
    TerminalSafeBuf buf(sink.rdbuf(), c.styled);
    std::ostream out(&buf);
    // Sequences in text are neutralised, in the styled text too; the style
    // wraps each line's text, not its line feed, and not an empty line.
    out << "id: \x1b[31m";
    WriteStyled(out, TerminalStyle::kQrCode, "\xe2\x96\x80 \x1b[0m\n\xe2\x96\x84\n\n");
    out << "done\n";
    EXPECT_EQ(sink.str(), c.want) << "styled " << c.styled;
  }
  // A stream without the writer gets the text alone.
  std::ostringstream plain;
  WriteStyled(plain, TerminalStyle::kQrCode, "▀▄\n");
  EXPECT_EQ(plain.str(), "▀▄\n");
}

}  // namespace
}  // namespace base
