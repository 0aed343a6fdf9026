/*
 * Checks the lexical helpers on short command lines, each with the exact result it must give. The
 * tests share no state and go from plain text work (splitting, masking, fragment search) to the
 * helpers that name programs, and end with substitutions and redirections. Many expectations come
 * in pairs where a few bytes turn the answer around, so a change to the lexer has to keep both
 * sides of a pair.
 */
#include "vocab/shell_segments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vocab {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SplitShellSegments, Separators) {
  auto s = SplitShellSegments("a && b || c; d | e & f");
  EXPECT_THAT(s.segments, ElementsAre("a", "b", "c", "d", "e", "f"));
  EXPECT_TRUE(s.has_pipe);
  // "||" is a separator of its own and must not count as two pipes.
  EXPECT_FALSE(SplitShellSegments("a || b").has_pipe);
  EXPECT_THAT(SplitShellSegments(";; ls ;").segments, ElementsAre("ls"));
  // Quoting and escapes keep separators inside one segment.
  EXPECT_THAT(SplitShellSegments("echo \"a;b\" ; c").segments, ElementsAre("echo \"a;b\"", "c"));
  EXPECT_THAT(SplitShellSegments("a \\; b").segments, ElementsAre("a \\; b"));
  // A quote that is never closed runs to the end of the text, so the ';' after it does not split.
  EXPECT_THAT(SplitShellSegments("echo \"a; b").segments, ElementsAre("echo \"a; b"));
  // Redirections with '&' are no separators.
  EXPECT_THAT(SplitShellSegments("make &> log; cat x 2>&1 >&2").segments,
              ElementsAre("make &> log", "cat x 2>&1 >&2"));
  EXPECT_THAT(ShellSegments("LS\nPWD"), ElementsAre("ls", "pwd"));
}

TEST(MaskQuotedData, BlanksOnlyData) {
  EXPECT_EQ(MaskQuotedData("git commit -m 'drop table x'"), "git commit -m '            '");
  // One segment whose program is not on the data list (python) keeps the whole text unmasked, the
  // git segment included.
  EXPECT_EQ(MaskQuotedData("git commit -m \"x\" && python -c \"y\""),
            "git commit -m \"x\" && python -c \"y\"");
  // The escaped quote does not end the span: a, backslash, quote and b are four bytes and become
  // four blanks, so offsets into the text stay valid.
  EXPECT_EQ(MaskQuotedData("echo \"a\\\"b\" c"), "echo \"    \" c");
  EXPECT_EQ(MaskQuotedData("ls -la"), "ls -la");
  // Double-quoted text that the shell expands is not data.
  EXPECT_EQ(MaskQuotedData("echo \"$(rm -rf src)\""), "echo \"$(rm -rf src)\"");
  EXPECT_EQ(MaskQuotedData("echo \"`id`\" 'x'"), "echo \"`id`\" ' '");
  EXPECT_EQ(MaskQuotedData("echo '$(rm -rf src)'"), "echo '             '");
  std::string in = "grep 'unterminated";
  EXPECT_EQ(MaskQuotedData(in).size(), in.size());
}

TEST(WordSearch, StartsWholeWordsAndPathTails) {
  EXPECT_TRUE(ContainsAtWordStart("sudo /bin/rm -rf x", "rm -rf"));
  EXPECT_TRUE(ContainsAtWordStart("x=rm -rf y", "rm -rf"));
  EXPECT_FALSE(ContainsAtWordStart("farm -rf", "rm -rf"));
  EXPECT_TRUE(ContainsAtWordStart("lsof", "ls"));
  EXPECT_FALSE(ContainsAtWordStart("abc", ""));
  // A backslash counts as a word boundary, so an escaped command name is still found.
  EXPECT_TRUE(ContainsAtWordStart("a\\rm -rf", "rm -rf"));

  EXPECT_FALSE(ContainsWholeWord("unzip archive.zip", "arch"));
  EXPECT_FALSE(ContainsWholeWord("lsof -i", "ls"));
  EXPECT_FALSE(ContainsWholeWord("ls.sh", "ls"));
  EXPECT_TRUE(ContainsWholeWord("ls -la", "ls"));
  EXPECT_TRUE(ContainsWholeWord("arch", "arch"));
  // The fragment brings its own closing blank, so the letter after it does not matter.
  EXPECT_TRUE(ContainsWholeWord("cat x", "cat "));

  EXPECT_TRUE(ContainsPathTail("cat ~/.ssh/id_rsa", ".ssh/id_rsa"));
  // A '.' after the needle still counts as the end of the path tail, while the '_' in the next row
  // continues the name.
  EXPECT_TRUE(ContainsPathTail("cat ~/.ssh/id_rsa.pub", ".ssh/id_rsa"));
  EXPECT_FALSE(ContainsPathTail("cat ~/.ssh/id_rsa_old", ".ssh/id_rsa"));
}

TEST(SudoWrapped, Forms) {
  struct Row {
    const char* in;
    bool wrapped, bare;
    const char* inner;
  } rows[] = {
      {"sudo", true, true, ""},
      {"sudo -i", true, true, ""},
      {"sudo -u bob npm ci", true, false, "npm ci"},
      {"sudo --user=bob -iu x", true, false, "x"},
      {"sudo -- -weird", true, false, "-weird"},
      {"sudoedit x", false, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto s = SudoWrapped(r.in);
    EXPECT_EQ(s.wrapped, r.wrapped);
    EXPECT_EQ(s.bare, r.bare);
    EXPECT_EQ(s.inner, r.inner);
  }
}

TEST(SegmentHeads, PrefixesShellsAndPaths) {
  EXPECT_THAT(SegmentHeads("FOO=1 BAR=2 make test"), ElementsAre("make"));
  EXPECT_THAT(SegmentHeads("env -u HOME nohup time python3 x.py"), ElementsAre("python3"));
  // The option between the prefix word and the program is skipped.
  EXPECT_THAT(SegmentHeads("command -v git"), ElementsAre("git"));
  EXPECT_THAT(SegmentHeads("env"), IsEmpty());
  EXPECT_THAT(SegmentHeads("sudo -u bob npm ci"), ElementsAre("npm"));
  // Without a command under it, sudo itself is the program that starts.
  EXPECT_THAT(SegmentHeads("sudo -i"), ElementsAre("sudo"));
  // The string after -c is split as a command line of its own, and its programs follow the shell
  // that runs them.
  EXPECT_THAT(SegmentHeads("bash -c 'git status && rm -rf x'"), ElementsAre("bash", "git", "rm"));
  EXPECT_THAT(SegmentHeads("bash -lc \"git status\""), ElementsAre("bash", "git"));
  // "-o" takes "errexit" as its value, so the search for -c has to go on behind it.
  EXPECT_THAT(SegmentHeads("bash -o errexit -c 'launchctl list'"), ElementsAre("bash", "launchctl"));
  // The first plain word is the script, so the later -c belongs to the script and its argument is
  // not read as a command.
  EXPECT_THAT(SegmentHeads("bash script.sh -c x"), ElementsAre("bash"));
  EXPECT_THAT(SegmentHeads("sh -c 'sh -c \"sh -c 'sh -c ls'\"'"),
              ElementsAre("sh", "sh", "sh", "sh"));
  EXPECT_THAT(SegmentHeads("/usr/bin/git status | grep x; ls"), ElementsAre("git", "grep", "ls"));
  // "if" and "then" are passed over to reach the program behind them; "fi" has nothing behind it
  // and is listed itself.
  EXPECT_THAT(SegmentHeads("if true; then rm x; fi"), ElementsAre("true", "rm", "fi"));
  EXPECT_THAT(SegmentHeads("echo a & ./evil"), ElementsAre("echo", "evil"));
}

TEST(SegmentProgramWord, AsWritten) {
  // The word keeps its "./" here, whereas SegmentHeads cuts the folder off, as "./evil" becoming
  // "evil" shows.
  EXPECT_EQ(SegmentProgramWord("sudo -u bob env FOO=1 ./cat x"), "./cat");
  EXPECT_EQ(SegmentProgramWord("(cd .. && x"), "cd");
  EXPECT_EQ(SegmentProgramWord("command \\rm -rf x"), "\\rm");
  EXPECT_EQ(SegmentProgramWord("FOO=1"), "");
}

TEST(CommandSubstitutions, FindsEveryForm) {
  EXPECT_THAT(CommandSubstitutions("echo \"$(rm -rf src)\""), ElementsAre("rm -rf src"));
  EXPECT_THAT(CommandSubstitutions("echo `id` '$(no)'"), ElementsAre("id"));
  // The inner "c" follows directly after the substitution that holds it, before the later ones on
  // the line.
  EXPECT_THAT(CommandSubstitutions("a $(b $(c)) <(d) >(e)"),
              ElementsAre("b $(c)", "c", "d", "e"));
  EXPECT_THAT(CommandSubstitutions("x $(unclosed"), ElementsAre("unclosed"));
  // Neither a bare parenthesis nor an escaped '$' opens a substitution.
  EXPECT_THAT(CommandSubstitutions("echo (a) \\$(b)"), IsEmpty());
}

TEST(OutputRedirections, TargetsAndDuplications) {
  // Eight forms that look like redirections, of which four count: the two duplications, the input
  // "<in" and the quoted ">q" are left out.
  auto r = OutputRedirections("echo x > a.txt 2>>err.log >| b &> c 2>&1 >&2 cat<in \">q\"");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].op, ">");
  EXPECT_EQ(r[0].target, "a.txt");
  EXPECT_EQ(r[1].op, "2>>");
  EXPECT_EQ(r[1].target, "err.log");
  EXPECT_EQ(r[2].op, ">|");
  EXPECT_EQ(r[2].target, "b");
  EXPECT_EQ(r[3].op, "&>");
  EXPECT_EQ(r[3].target, "c");
  EXPECT_THAT(OutputRedirections("tee >(cat) x"), IsEmpty());
  auto q = OutputRedirections("echo x >\"my file\"");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].target, "my file");
  EXPECT_TRUE(FileRedirections("ls > /dev/null 2>/dev/null", platform::Os::kLinux).empty());
  // The Windows device name matches in upper case too; on Linux the same word is an ordinary file.
  EXPECT_EQ(FileRedirections("dir > NUL", platform::Os::kWindows).size(), 0u);
  EXPECT_EQ(FileRedirections("dir > NUL", platform::Os::kLinux).size(), 1u);
  // ">&" followed by a word instead of a descriptor writes a file, so it is listed.
  EXPECT_EQ(FileRedirections("ls >& out.txt", platform::Os::kLinux).size(), 1u);
}

}  // namespace
}  // namespace vocab
