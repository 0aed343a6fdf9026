/*
 * Checks the splitting of command lines against a table of fixed cases and against the function
 * that composes them, then the program's own arguments from a hand-made argv. The round trip alone
 * would miss a mistake shared by both directions, which the fixed table can catch.
 */
#include "platform/arguments.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace platform {
namespace {

using Words = std::vector<std::string>;

TEST(SplitWindowsCommandLine, TheRuntimesRules) {
  struct Case {
    const char* line;
    Words want;
  } cases[] = {
      {"", {}},
      {"prog", {"prog"}},
      {"  prog  a   b ", {"", "prog", "a", "b"}},
      {"\"C:\\Program Files\\v.exe\" x", {"C:\\Program Files\\v.exe", "x"}},
      {"C:\\dir\\\"odd name\"\\v.exe x", {"C:\\dir\\odd name\\v.exe", "x"}},
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p a\\\\b \\\\\\\\", {"p", "a\\\\b", "\\\\\\\\"}},
      {"p a\\\"b", {"p", "a\"b"}},
      {"p a\\\\\"b c\" d", {"p", "a\\b c", "d"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},
      {"p \"\" x", {"p", "", "x"}},
      {"p \"a\"\"b\" c", {"p", "a\"b", "c"}},
      {"p \"unclosed rest", {"p", "unclosed rest"}},
      {"p 中文\t路径", {"p", "中文", "路径"}},
  };
  // The line is printed on failure because all cases share this one check.
  for (const auto& c : cases) EXPECT_EQ(SplitWindowsCommandLine(c.line), c.want) << c.line;
}

TEST(SplitWindowsCommandLine, GivesBackWhatWindowsCommandLineComposed) {
  const Words args = {"", "a b", "tab\there", "q\"uote", "trail\\", "trail \\", "\\\\server\\share\\",
                      "x\\\"y", "ends\\\\", "中文 名字", "%PATH%", "a&b|c"};
  // The program's path has a blank, so it must come back out of quotes, and the empty argument
  // that follows it must survive as a word of its own.
  Words want = {"C:\\Program Files\\vantrel.exe"};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(SplitWindowsCommandLine(WindowsCommandLine(want[0], args)), want);
}

TEST(ProgramArguments, AreTheWordsTheProgramWasGiven) {
  if (HostOs() == Os::kWindows) GTEST_SKIP() << "there the words come from the process's own command line";
  char a0[] = "vantrel", a1[] = "run", a2[] = "--once";
  char* argv[] = {a0, a1, a2, nullptr};
  const Words got = ProgramArguments(3, argv);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], "run");
  EXPECT_EQ(got[2], "--once");
}

}  // namespace
}  // namespace platform
