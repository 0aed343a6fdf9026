/*
 * Pins down which Markdown marks disappear, when the notices appear, and how outside text is
 * escaped before it is shown. Printer writes into a string stream, so the exact console output can
 * be compared.
 */
#include "executor/terminal_plain.h"

#include <gtest/gtest.h>

#include <sstream>

#include "executor/printer.h"

namespace executor {
namespace {

TEST(PlainForTerminal, Table) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"a * b * c", "a * b * c"},
      {"用 `make` 和 **粗体**", "用 make 和 粗体"},
      {"```go\nx := **1**\n```\nafter `y`", "x := **1**\nafter y"},
      {"``` two words\ncode", "``` two words\ncode"},
      {"``a ` b``", "a ` b"},
      {"unmatched ` and **", "unmatched ` and **"},
      {"****", "****"},
      {"**bold `code` in**", "bold code in"},
      {"\xff`x`", "\xffx"},
  };
  // Besides the plain removals, the rows cover marks that must survive: spaced single stars, an
  // opener with two words after it, unpaired marks, an empty bold pair and an invalid byte.
  for (const Row& r : rows) EXPECT_EQ(PlainForTerminal(r.in), r.want) << r.in;
  EXPECT_TRUE(IsFenceLine("  ```python  "));
  EXPECT_FALSE(IsFenceLine("``"));
}

TEST(Notices, ResolveSpentAndOutsideText) {
  std::ostringstream s;
  Printer out(s);
  NoteResolveSpent(out, std::chrono::milliseconds(2900));
  EXPECT_EQ(s.str(), "");
  NoteResolveSpent(out, std::chrono::milliseconds(12340));
  EXPECT_EQ(s.str(), "  ⋯ 挑 Runtime 用了 12.3s（逐家实跑探针的耗时）\n");
  s.str("");
  NoteResolvingRuntime(out, "abc");
  EXPECT_EQ(s.str().rfind("  ⋯ abc 已认领", 0), 0u);
  // Outside text reaches the terminal without its control sequences.
  s.str("");
  TermLine(out, "done\x1b[2J\x1b]0;pwned\x07 `ok`\nnext");
  EXPECT_EQ(s.str().find('\x1b'), std::string::npos);
  EXPECT_EQ(s.str().find('\x07'), std::string::npos);
  EXPECT_NE(s.str().find("ok\nnext"), std::string::npos);
  // Eleven characters are cut to eight. The second id shows its escape byte as text, four visible
  // characters in place of one, which makes exactly eight.
  EXPECT_EQ(ClipID("abcdefghijk"), "abcdefgh");
  EXPECT_EQ(ClipID("\x1b[31m"), "\\x1b[31m");
}

}  // namespace
}  // namespace executor

TEST(SafeText, EscapesAreShownAndLinesKeptOnlyWhenAsked) {
  const std::string hostile = "boom\x1b[2J\x1b]0;pwned\x07\r\nnext\tline\xc2\x9b";
  const std::string one = executor::Safe(hostile);
  const std::string many = executor::Safe(hostile, true);
  // The byte pair C2 9B is U+009B, a one-character form of ESC [, so it must vanish just like the
  // escape byte.
  for (const std::string& s : {one, many}) {
    EXPECT_EQ(s.find('\x1b'), std::string::npos) << s;
    EXPECT_EQ(s.find('\x07'), std::string::npos) << s;
    EXPECT_EQ(s.find("\xc2\x9b"), std::string::npos) << s;
    EXPECT_NE(s.find("\\x1b[2J"), std::string::npos) << s;
  }
  EXPECT_EQ(one.find('\n'), std::string::npos) << one;
  // With lines kept, the bell shows as \a, the carriage return before the newline is gone, and
  // newline and tab survive.
  EXPECT_NE(many.find("pwned\\a\nnext\tline"), std::string::npos) << many;
}
