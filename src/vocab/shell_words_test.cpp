/*
 * Checks the shell reader on literal command lines: each input is read and its result flattened
 * into plain strings or pairs, so that one equality covers texts, kinds and order together. The
 * first test goes through the expansion of single words, the second through what is set apart from
 * the arguments, the third through the split into steps. Home is "/h" and the working folder "/w"
 * or unknown, so no expected value depends on the machine.
 */
#include "vocab/shell_words.h"

#include <gtest/gtest.h>

namespace vocab {
namespace {

// The texts of a word's forms, or "?" + the unknown part when unreadable.
std::vector<std::string> Forms(const ShellWord& w) {
  // An unreadable word is shown by its unknown part alone: "a$(echo ..)b" gives "?$(echo ..)",
  // without the a and b around it.
  if (w.unreadable) return {"?" + w.unknown_part};
  std::vector<std::string> out;
  // The pattern is added only for a glob, which lets a case tell a live * from a quoted one: *.py
  // carries a pattern, '*'.py is plain text.
  for (const auto& f : w.forms) out.push_back(f.text + (f.glob ? " [glob " + f.pattern + "]" : ""));
  return out;
}

// Each case pins one rule. A variable with two values doubles the forms, so src/$F.bak gives two.
// SP holds a blank, so it is readable in double quotes but unknown bare, where the shell would
// split it into two words. A numeric range yields its two ends only: f{1..3} gives f1 and f3.
TEST(ShellWords, Expansions) {
  ShellVars vars;
  vars.Set("F", {"a.py", "b.py"});
  vars.Set("SP", {"x y"});
  struct Case {
    const char* word;
    std::vector<std::string> want;
  } cases[] = {
      {"'a b'\"c\"\\d", {"a bcd"}},
      {"$HOME/x", {"/h/x"}},
      {"${HOME}/x", {"/h/x"}},
      {"\"$PWD\"/src", {"/w/src"}},
      {"~/x", {"/h/x"}},
      {"~", {"/h"}},
      {"$F", {"a.py", "b.py"}},
      {"src/$F.bak", {"src/a.py.bak", "src/b.py.bak"}},
      {"\"$SP\"", {"x y"}},
      {"$SP", {"?$SP"}},
      {"$X/y", {"?$X"}},
      {"${X:-..}/y", {"?${X:-..}"}},
      {"a$(echo ..)b", {"?$(echo ..)"}},
      {"\"$(pwd)\"", {"?$(pwd)"}},
      {"`pwd`/x", {"?`pwd`"}},
      {"~root/x", {"?~root"}},
      {"~+/x", {"?~+"}},
      {"~-", {"?~-"}},
      {"$1", {"?$1"}},
      {"x.$$", {"x.0"}},
      {"$'..'/x", {"../x"}},
      {"$'\\x2e'", {"?$'\\x2e'"}},
      {"'$HOME'", {"$HOME"}},
      {"{..,.}/x", {"../x", "./x"}},
      {"a{b,c{d,e}}", {"ab", "acd", "ace"}},
      {"f{1..3}", {"f1", "f3"}},
      {"{}", {"{}"}},
      {"'{a,b}'", {"{a,b}"}},
      {"*.py", {"*.py [glob *.py]"}},
      {"'*'.py", {"*.py"}},
      {"src/\"[x]\"*", {"src/[x]* [glob src/\\[x]*]"}},
  };
  for (const auto& c : cases) {
    // The leading cat takes the program's place, which puts the word under test at index 1.
    SimpleCommand sc = ReadSimpleCommand(std::string("cat ") + c.word, vars, "/h", "/w");
    // Stops the test before words[1] is read if the word was split or lost.
    ASSERT_EQ(sc.words.size(), 2u) << c.word;
    EXPECT_EQ(Forms(sc.words[1]), c.want) << c.word;
  }
  bool ok = true;
  // Five lists of four make 4^5 = 1024 alternatives, over the limit of 256, so ok must turn false.
  ExpandBraces("{a,b,c,d}{a,b,c,d}{a,b,c,d}{a,b,c,d}{a,b,c,d}", 256, &ok);
  EXPECT_FALSE(ok);
}

TEST(ShellWords, AssignmentsAndRedirections) {
  ShellVars none;
  // Redirections stand between the arguments, so arg at the end must still count as a word, and
  // the ~ in an assignment's value is expanded too.
  SimpleCommand sc = ReadSimpleCommand("A=1 B=~/x cmd -a 2>&1 >out.txt <in &>>log 3<>rw <<<word arg", none, "/h", "");
  ASSERT_EQ(sc.assignments.size(), 2u);
  EXPECT_EQ(sc.assignments[0].first, "A");
  EXPECT_EQ(Forms(sc.assignments[1].second), std::vector<std::string>{"/h/x"});
  std::vector<std::string> words;
  for (const auto& w : sc.words) words.push_back(w.Text());
  EXPECT_EQ(words, (std::vector<std::string>{"cmd", "-a", "arg"}));
  std::vector<std::pair<std::string, RedirectKind>> reds;
  for (const auto& r : sc.redirects) reds.emplace_back(r.target.Text(), r.kind);
  EXPECT_EQ(reds, (std::vector<std::pair<std::string, RedirectKind>>{{"1", RedirectKind::kDuplicate},
                                                                    {"out.txt", RedirectKind::kWrite},
                                                                    {"in", RedirectKind::kRead},
                                                                    {"log", RedirectKind::kWrite},
                                                                    {"rw", RedirectKind::kReadWrite},
                                                                    {"word", RedirectKind::kHereString}}));
  // $PWD is unknown when the working folder is.
  EXPECT_TRUE(ReadSimpleCommand("cat $PWD/x", none, "/h", "").words[1].unreadable);
  // A process substitution hands the program a descriptor path.
  EXPECT_EQ(ReadSimpleCommand("diff <(sort a) b", none, "/h", "/w").words[1].Text(), "/dev/fd/63");
  // A subshell's parentheses can fall into different segments, so each side is counted by itself
  // and an unbalanced one is accepted.
  SimpleCommand sub = ReadSimpleCommand("(cd src", none, "/h", "/w");
  EXPECT_EQ(sub.opens, 1);
  EXPECT_EQ(ReadSimpleCommand("ls)", none, "/h", "/w").closes, 1);
}

TEST(ShellWords, SplitLine) {
  // The here-document body and the last step both hold a ; that must not split: one is data, the
  // others sit in quotes or in a substitution.
  auto segs = SplitLine("a && b || c; d | e & f\ncat <<'EOF' > x\n$(rm -rf /); z\nEOF\ng \"h; i\" $(j; k)");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : segs) got.emplace_back(s.before, s.text);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"", "a"},
                                                                   {"&&", "b"},
                                                                   {"||", "c"},
                                                                   {";", "d"},
                                                                   {"|", "e"},
                                                                   {"&", "f"},
                                                                   {"\n", "cat <<'EOF' > x"},
                                                                   {"\n", "g \"h; i\" $(j; k)"}}));
  // An operator at the end of a line carries over to the next one.
  auto cont = SplitLine("a &&\nb");
  ASSERT_EQ(cont.size(), 2u);
  EXPECT_EQ(cont[1].before, "&&");
}

}  // namespace
}  // namespace vocab
