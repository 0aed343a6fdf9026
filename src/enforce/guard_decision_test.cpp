#include "enforce/guard_decision.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/quote.h"
#include "enforce/enforce_test_util.h"
#include "vocab/line_paths.h"
#include "vocab/nested_runs.h"
#include "vocab/scope.h"

namespace enforce {
namespace {

// A shell's command line read by every reader that reads one: the guard's
// choice of what to judge, the reading of the lines a line runs in turn,
// and the reading of a line's paths. They must agree on where the text a
// shell runs is.

// The text each case gives the shell: its path cannot be read, so the
// reading of paths refuses it once the text is read at all.
constexpr std::string_view kText = "cat $SECRET/f";

enum class Reads { kText, kNothing, kUnreadable };

TEST(GuardedShellReaders, AgreeOnTheTextAShellRuns) {
  struct Case {
    std::vector<std::string> words;  // the shell and its arguments
    Reads reads;
  } cases[] = {
      {{"bash", "-c", std::string(kText)}, Reads::kText},
      {{"bash", "-o", "errexit", "-c", std::string(kText)}, Reads::kText},
      {{"bash", "-O", "extglob", "-c", std::string(kText)}, Reads::kText},
      {{"bash", "--rcfile", "r", "-c", std::string(kText)}, Reads::kText},
      {{"bash", "-ec", std::string(kText)}, Reads::kText},
      {{"bash", "-lc", std::string(kText)}, Reads::kText},
      {{"sh", "-c", "-e", std::string(kText)}, Reads::kText},
      {{"zsh", "-o", "errexit", "-c", std::string(kText)}, Reads::kText},
      {{"dash", "-c", "--", std::string(kText)}, Reads::kText},
      {{"/bin/bash", "-eo", "pipefail", "-c", std::string(kText), "name"}, Reads::kText},
      {{"bash", "s.sh", "-c", std::string(kText)}, Reads::kNothing},
      {{"bash", "--", "-c", std::string(kText)}, Reads::kNothing},
      {{"bash", "-s", "x"}, Reads::kNothing},
      {{"bash", "--bogus", "-c", std::string(kText)}, Reads::kUnreadable},
      {{"dash", "-Z", "-c", std::string(kText)}, Reads::kUnreadable},
      {{"bash", "-o"}, Reads::kUnreadable},
  };
  testing::TempDir tmp;
  const std::string root = std::filesystem::canonical(tmp.path()).string();
  const vocab::Scope scope = vocab::NewScope(root, "t-1");
  const vocab::CommandEnv env;
  for (const auto& c : cases) {
    std::string line = c.words[0];
    for (std::size_t k = 1; k < c.words.size(); ++k) line += " " + base::ShellWord(c.words[k]);
    SCOPED_TRACE(line);
    const std::vector<std::string> args(c.words.begin() + 1, c.words.end());

    const GuardedText guard = GuardedCommandText(c.words[0], args);
    EXPECT_EQ(guard.judged, c.reads != Reads::kNothing);
    if (c.reads == Reads::kText) {
      EXPECT_EQ(guard.text, kText);
    }
    if (c.reads == Reads::kUnreadable) {
      EXPECT_EQ(guard.text, line);
    }

    const vocab::LineRuns runs = vocab::ReadLineRuns(line, "/home/u");
    bool nested_text = false, unseen = false;
    for (const auto& n : runs.nested) nested_text = nested_text || n.text == kText;
    for (const auto& f : runs.findings) unseen = unseen || f.hazard == vocab::StepHazard::kUnseenCode;
    EXPECT_EQ(nested_text && !unseen, c.reads == Reads::kText);
    EXPECT_EQ(unseen, c.reads == Reads::kUnreadable);
    // Where the shell's options cannot be read, every word that may be
    // the text is judged.
    if (c.reads == Reads::kUnreadable && args.size() > 1) {
      EXPECT_TRUE(nested_text);
    }

    const vocab::LinePaths paths = vocab::JudgeLinePaths(line, {}, scope, env, std::string(), false);
    EXPECT_EQ(paths.refusal.has_value(), c.reads == Reads::kText);
  }
}

TEST(OwnLogin, OnlyOneSimpleCommandWithItsExactWords) {
  EXPECT_EQ(SimpleCommandWords("security find-generic-password -a 'u' -w -s \"Claude Code-credentials\""),
            (std::vector<std::string>{"security", "find-generic-password", "-a", "u", "-w", "-s",
                                      "Claude Code-credentials"}));
  for (const char* not_simple : {"a; b", "a && b", "a | b", "a > f", "a $(b)", "a `b`", "a \"$X\"", "X=1 a", "a 'b",
                                 "a\nb", "a *"}) {
    EXPECT_FALSE(SimpleCommandWords(not_simple)) << not_simple;
  }
  auto words = [](const char* s) { return *SimpleCommandWords(s); };
  EXPECT_TRUE(IsOwnAuthSimpleCommand("claude", words("security find-generic-password -a me -w -s 'Claude Code-credentials'")));
  EXPECT_FALSE(IsOwnAuthSimpleCommand("claude", words("security find-generic-password -a me -s other-service")));
  EXPECT_FALSE(IsOwnAuthSimpleCommand("claude", words("security find-generic-password -a me -s 'Claude Code' -g")));
  EXPECT_FALSE(IsOwnAuthSimpleCommand("codex", words("security find-generic-password -a me -s 'Claude Code'")));
  EXPECT_TRUE(IsOwnAuthSimpleCommand("gemini", words("security default-keychain")));
  EXPECT_FALSE(IsOwnAuthSimpleCommand("gemini", words("security default-keychain -s other")));
}

// Inside the OS boundary a build, test or install that exec lets through
// needs write as well (its outputs land in the workspace); outside the
// boundary, or with write granted, the decision stands.
TEST(DecideGuarded, ABuildInsideTheBoundaryWithoutWriteNeedsWrite) {
  const vocab::Scope scope = vocab::NewScope("/w", "task-1");
  const vocab::GrantedTiers exec_only = {{"read", true}, {"exec", true}};
  const vocab::GrantedTiers with_write = {{"read", true}, {"exec", true}, {"write", true}};
  struct Case {
    bool confined;
    vocab::GrantedTiers granted;
    const char* command;
    const char* verdict;
    const char* tier;  // checked when not null
  } cases[] = {
      {true, exec_only, "make check", "need_grant", "write"},
      {true, exec_only, "go test ./...", "need_grant", "write"},
      {false, exec_only, "make check", "allow", "exec"},
      {true, with_write, "make check", "allow", "exec"},
      {true, exec_only, "git status", "allow", nullptr},  // reads only
      {true, {{"read", true}}, "make check", "need_grant", "exec"},
  };
  for (const auto& c : cases) {
    GateContext ctx;
    ctx.confined = c.confined;
    const vocab::Decision d = DecideGuarded(ctx, c.command, c.granted, vocab::CommandEnv{}, scope, "/w");
    EXPECT_EQ(d.verdict, c.verdict) << c.command << " confined=" << c.confined;
    if (c.tier) {
      EXPECT_EQ(d.tier.str(), c.tier) << c.command << " confined=" << c.confined;
    }
  }
  GateContext confined;
  confined.confined = true;
  EXPECT_EQ(DecideGuarded(confined, "make check", exec_only, vocab::CommandEnv{}, scope, "/w").why,
            "跑 `make check` 的产物要落盘，而这一趟没批「写入文件」—— 外层边界不让它往工作目录里写，批了「写入文件」才跑");
}

}  // namespace
}  // namespace enforce
