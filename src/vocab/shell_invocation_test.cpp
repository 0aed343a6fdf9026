/*
 * Checks how a shell's argument words are read into a kind and an index, and which spellings of a
 * program name count as a shell. One table drives the reader over several shells' option rules,
 * and a second test covers the name checks, which fold path, case and suffix before they compare.
 */
#include "vocab/shell_invocation.h"

#include <gtest/gtest.h>

namespace vocab {
namespace {

// The expected index counts from the word after the shell's name. For bash with -eo pipefail -c
// id, the cluster -eo takes one value and moves the reader to 2, -c moves it to 3, and the command
// text is there.
TEST(ShellInvocation, ReadsEachShellsOptions) {
  using K = ShellInvocation;
  struct Case {
    std::string shell;
    std::vector<std::string> args;
    ShellInvocation::Kind kind;
    std::size_t at;
  } cases[] = {
      {"bash", {"-lc", "make test"}, K::kCommandText, 1},
      {"bash", {"--norc", "-c", "ls"}, K::kCommandText, 2},
      {"bash", {"-o", "pipefail", "-c", "ls"}, K::kCommandText, 3},
      {"bash", {"--rcfile", "f", "-c", "rm -rf x"}, K::kCommandText, 3},
      {"sh", {"-e", "-o", "errexit", "-c", "id"}, K::kCommandText, 4},
      {"bash", {"-eo", "pipefail", "-c", "id"}, K::kCommandText, 3},
      {"bash", {"-c", "-e", "id"}, K::kCommandText, 2},
      {"bash", {"-ce", "id"}, K::kCommandText, 1},
      {"bash", {"-O", "extglob", "+O", "nullglob", "-c", "id"}, K::kCommandText, 5},
      {"zsh", {"--emulate", "sh", "-c", "id"}, K::kCommandText, 3},
      {"zsh", {"-fYc", "id"}, K::kCommandText, 1},
      {"/usr/bin/bash.exe", {"-c", "--", "id"}, K::kCommandText, 2},
      {"mksh", {"-T", "tty", "-c", "id"}, K::kCommandText, 3},
      {"fish", {"-c", "id", "-l"}, K::kCommandText, 1},
      {"fish", {"--command", "id"}, K::kCommandText, 1},
      {"tcsh", {"-fc", "id"}, K::kCommandText, 1},
      {"bash", {"-c"}, K::kCommandText, 1},
      {"bash", {"script.sh", "-c", "x"}, K::kScript, 0},
      {"bash", {"--", "-c", "x"}, K::kScript, 1},
      {"bash", {"-x", "-", "s.sh"}, K::kScript, 2},
      {"bash", {}, K::kStandardInput, 0},
      {"bash", {"-s"}, K::kStandardInput, 1},
      {"bash", {"-s", "arg"}, K::kStandardInput, 1},
      {"bash", {"-o"}, K::kUnreadable, 0},
      {"bash", {"--rcfile"}, K::kUnreadable, 0},
      {"bash", {"--bogus", "-c", "x"}, K::kUnreadable, 0},
      {"dash", {"-Z", "-c", "x"}, K::kUnreadable, 0},
      {"bash", {"-e$X", "-c", "x"}, K::kUnreadable, 0},
      {"fish", {"--command=id"}, K::kUnreadable, 0},
      {"fish", {"-C", "rm x", "-c", "id"}, K::kUnreadable, 0},
  };
  for (const auto& c : cases) {
    const ShellInvocation got = ReadShellInvocation(c.shell, c.args);
    EXPECT_EQ(got.kind, c.kind) << c.shell << " " << ::testing::PrintToString(c.args);
    // For an unreadable line the index is just where the reading stopped, not a word to act on, so
    // it is not compared.
    if (c.kind != K::kUnreadable) {
      EXPECT_EQ(got.at, c.at) << c.shell << " " << ::testing::PrintToString(c.args);
    }
  }
}

TEST(ShellInvocation, TheGuardedShellsAreShells) {
  for (std::string_view s : GuardedShells()) EXPECT_TRUE(IsShellProgram(s)) << s;
  // The leading blank, the directory, the capitals and the suffix are all dropped, which leaves
  // "bash".
  EXPECT_TRUE(IsGuardedShell(" /bin/BASH.exe"));
  EXPECT_TRUE(IsShellProgram("/usr/bin/fish"));
  EXPECT_FALSE(IsGuardedShell("fish"));
  // The whole base name must match, so a name that merely begins with a shell's name is refused.
  EXPECT_FALSE(IsShellProgram("bashful"));
}

}  // namespace
}  // namespace vocab
