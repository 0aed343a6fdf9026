/*
 * Checks the UTF conversions on valid, broken and truncated text, and the code page functions as
 * they behave on POSIX, where UTF-8 is the one page accepted. Expected replacements are spelled as
 * the bytes EF BF BD.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Utf, InvalidRunsBecomeOneReplacementEach) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xEF\xBB\xBFkeeps BOM", "\xEF\xBB\xBFkeeps BOM"},
      {"中文", "中文"},
      {"a\xff\xfe" "b", "a\xEF\xBF\xBD" "b"},             // one run
      {"a\xff" "b\xfe", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},  // two runs
      {"\xC0\xAF", "\xEF\xBF\xBD"},                       // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},                   // surrogate
      {"\xE4\xB8", "\xEF\xBF\xBD"},                       // cut short
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD"},               // above U+10FFFF
      {"\xD6\xD0\xCE\xC4", "\xEF\xBF\xBD"},               // GBK "中文"
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceInvalidUtf8(c.in), c.want) << c.in;
}

TEST(Utf, Utf16RoundTripAndUnpairedSurrogates) {
  // The emoji lies above U+FFFF, so the round trip also covers a surrogate pair.
  std::string text = "ok 中文 😀";
  std::u16string wide = Utf8ToUtf16(text);
  EXPECT_EQ(wide, u"ok 中文 😀");
  EXPECT_EQ(Utf16ToUtf8(wide), text);
  // The high surrogate is followed by a letter and the low one has no high before it, so neither
  // forms a pair.
  std::u16string lone = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00)};
  EXPECT_EQ(Utf16ToUtf8(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(ConsoleText, PosixConsoleIsUtf8) {
  EXPECT_EQ(ConsoleOutputCodePage(), kCodePageUtf8);
  EXPECT_EQ(ConsoleBytesToUtf8("中\xff"), "中\xEF\xBF\xBD");
  EXPECT_EQ(CodePageToUtf8("中", kCodePageUtf8).value_or(""), "中");
  EXPECT_TRUE(CodePageToUtf8("\xff", kCodePageUtf8).error().Is("invalid"));
  // The text is plain ASCII, so it is the page number that is refused.
  EXPECT_TRUE(CodePageToUtf8("x", 936).error().Is("unsupported"));
}

}  // namespace
}  // namespace platform
