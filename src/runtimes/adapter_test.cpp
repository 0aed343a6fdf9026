/*
 * Checks the adapter helpers that work on strings, arguments and error values, without running a
 * Runtime. Most tests are tables whose rows pair an input with the exact result, and the printed
 * input identifies a failing row. The flags that an adapter reports as its own have the same map
 * form that ScrubOwned takes, so the first tests and the generic adapter test describe two ends of
 * one path: user arguments are scrubbed, then placed before the prompt. The remaining tests fix
 * how start errors, version output, home paths and capability levels are read.
 */
#include "runtimes/adapter.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "runtimes/capabilities.h"

namespace runtimes {
namespace {

using Args = std::vector<std::string>;

// The bool in the map says whether the flag takes a value: "--resume abc" loses both words, while
// "--print keep" loses only the flag. Kept and removed each preserve the input order.
TEST(ScrubOwned, FlagsWithAndWithoutValues) {
  std::map<std::string, bool> flags{{"--resume", true}, {"--print", false}, {"-p", false}};
  struct Case {
    Args in, kept, removed;
  } cases[] = {
      {{"--resume", "abc", "--model", "x"}, {"--model", "x"}, {"--resume", "abc"}},
      {{"--resume=abc", "next"}, {"next"}, {"--resume=abc"}},
      {{"--print", "keep"}, {"keep"}, {"--print"}},
      {{"-p", "hello"}, {"hello"}, {"-p"}},
      {{"--resume"}, {}, {"--resume"}},                      // value missing at the end
      {{"-", "--", "--resume", "x"}, {"-", "--"}, {"--resume", "x"}},  // after -- still examined
      {{"", "plain", "--other"}, {"", "plain", "--other"}, {}},
      {{"-c", "sandbox_mode=x"}, {"-c", "sandbox_mode=x"}, {}},  // -c is an ordinary flag here
  };
  for (const auto& c : cases) {
    // With no config keys or prefixes given, "-c" has no special meaning and its argument stays.
    auto r = ScrubOwned(c.in, flags, {}, {});
    EXPECT_EQ(r.kept, c.kept) << ::testing::PrintToString(c.in);
    EXPECT_EQ(r.removed, c.removed) << ::testing::PrintToString(c.in);
  }
}

// An override is removed with its value in every spelling tried: separate, attached, or joined by
// an equals sign. In "-c=sandbox_mode=x" the first equals sign belongs to the flag, and the key is
// what stands before the second. An override that is not owned keeps both words.
TEST(ScrubOwned, ConfigOverrides) {
  std::map<std::string, bool> flags{{"--json", false}};
  Args keys{"sandbox_mode"};
  // Keys must match whole, prefixes only at the start: "permissions.marrowbay_task.read" is caught
  // by the prefix, while "sandbox_modex" is not caught by the key "sandbox_mode".
  Args prefixes{"permissions.marrowbay_task."};
  struct Case {
    Args in, kept, removed;
  } cases[] = {
      {{"-c", "sandbox_mode=x"}, {}, {"-c", "sandbox_mode=x"}},
      {{"-csandbox_mode=x"}, {}, {"-csandbox_mode=x"}},
      {{"-c=sandbox_mode=x"}, {}, {"-c=sandbox_mode=x"}},
      {{"--config=sandbox_mode=x"}, {}, {"--config=sandbox_mode=x"}},
      {{"--config", "sandbox_mode=x", "--json"}, {}, {"--config", "sandbox_mode=x", "--json"}},
      {{"-c", "model=x"}, {"-c", "model=x"}, {}},
      {{"-cmodel=x"}, {"-cmodel=x"}, {}},
      {{"-c", "permissions.marrowbay_task.read=1"}, {}, {"-c", "permissions.marrowbay_task.read=1"}},
      {{"-c", "sandbox_modex=1"}, {"-c", "sandbox_modex=1"}, {}},  // a key, not a prefix
      // -c followed by an owned flag: the flag is examined in its own turn
      {{"-c", "--json"}, {"-c"}, {"--json"}},
      {{"-c"}, {"-c"}, {}},
  };
  for (const auto& c : cases) {
    auto r = ScrubOwned(c.in, flags, keys, prefixes);
    EXPECT_EQ(r.kept, c.kept) << ::testing::PrintToString(c.in);
    EXPECT_EQ(r.removed, c.removed) << ::testing::PrintToString(c.in);
  }
}

TEST(GenericAdapter, CommandLineAndAnswer) {
  auto a = NewGenericAdapter("generic(foo.exe)");
  EXPECT_EQ(a->Name(), "generic(foo.exe)");
  RunSpec spec;
  spec.Bin = "/opt/foo";
  spec.Extra = {"--model", "m"};
  // A prompt that begins with a dash could be taken for a flag, so "--" is put before it. The
  // prompts "hello" and "" below go directly after -p, and an empty prompt still takes up an
  // argument.
  spec.Text = "-v please";
  platform::CancelToken ctx;
  auto c = a->Command(ctx, spec);
  EXPECT_EQ(c.program, "/opt/foo");
  EXPECT_EQ(c.args, (Args{"--model", "m", "-p", "--", "-v please"}));
  // An absent environment differs from an empty one: it leaves the choice to whoever starts the
  // process.
  EXPECT_FALSE(c.env.has_value());
  spec.Text = "hello";
  EXPECT_EQ(a->Command(ctx, spec).args, (Args{"--model", "m", "-p", "hello"}));
  spec.Text = "";
  EXPECT_EQ(a->Command(ctx, spec).args, (Args{"--model", "m", "-p", ""}));

  // Outer whitespace is trimmed and the session id stays empty, as plain text carries none.
  EXPECT_EQ(a->Parse("  the answer\n\n"), (ParsedAnswer{"the answer", ""}));
  EXPECT_EQ(a->Progress("{\"type\":\"assistant\"}").action, "");
  EXPECT_EQ(a->ExplainFailure("Invalid API key"), "");
  // With no way to enforce read-only mode, the adapter adds no arguments and says so. The suffix
  // in the label below tells the user the same.
  EXPECT_FALSE(a->WriteModeArgs(true).enforceable);
  EXPECT_TRUE(a->WriteModeArgs(true).args.empty());
  EXPECT_EQ(As<ExecModeCapable>(*a), nullptr);
  EXPECT_EQ(As<PromptStdinCapable>(*a), nullptr);
  // True means that -p takes a value, so scrubbing a user's own -p removes the word after it as
  // well.
  EXPECT_EQ(a->Owned().flags, (std::map<std::string, bool>{{"-p", true}}));
  EXPECT_EQ(AdapterLabel(*a), "generic(foo.exe)（只读无法强制）");
  // An adapter without ExecModeCapable still gets an answer here: no arguments and not
  // enforceable.
  auto e = ExecArgsFor(*a, true);
  EXPECT_TRUE(e.args.empty());
  EXPECT_FALSE(e.enforceable);
}

// Causes are told apart by error code, not by text. A "not_found" code and ENOENT both count as
// not found, even after Wrap, and EACCES counts as blocked. Those two get a fixed message in place
// of the original; any other error keeps its own.
TEST(ClassifyExecError, FixedErrorsByCause) {
  auto nf = ClassifyExecError(base::Error::New("exec: \"claude\": not found", "not_found"));
  EXPECT_TRUE(IsRuntimeNotFound(nf));
  EXPECT_EQ(nf.message(), "本机找不到可执行的 Runtime");
  EXPECT_TRUE(IsRuntimeNotFound(ClassifyExecError(base::Error::FromErrno(ENOENT, "open x").Wrap("start"))));
  auto blocked = ClassifyExecError(base::Error::FromErrno(EACCES, "exec x"));
  EXPECT_TRUE(IsRuntimeBlocked(blocked));
  EXPECT_EQ(blocked.message(), "外层沙箱挡住了 Runtime 的可执行文件");
  auto other = ClassifyExecError(base::Error::New("pipe broke"));
  EXPECT_EQ(other.message(), "pipe broke");
  EXPECT_FALSE(IsRuntimeNotFound(other) || IsRuntimeBlocked(other));
  // An error value that holds no error must stay ok, so callers can classify a result without
  // testing it first.
  EXPECT_TRUE(ClassifyExecError(base::Error()).ok());
}

// A version needs a dot and may not start right after a letter, except for a leading v that itself
// starts a word. In "xv1.2 v2.0" the first v follows x, so the answer is 2.0. A final dot is
// dropped, giving 4.5 for "4.5.", and later lines are searched when the first has no match.
TEST(ParseVersionLine, FirstVersionLikeToken) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2.1.231 (Claude Code)", "2.1.231"},
      {"codex-cli 0.147.0", "0.147.0"},
      {"\n\n  v0.55.1\n", "0.55.1"},
      {"tool version 1.0.0-beta.2 built", "1.0.0-beta.2"},
      {"no version here\nrelease 3.4", "3.4"},
      {"abc1.2 x2.3 ver 7", ""},  // digits after letters are not a start; 7 has no dot
      {"py3.11 and 4.5.", "4.5"},
      {"xv1.2 v2.0", "2.0"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseVersionLine(c.in), c.want) << c.in;
}

TEST(ExpandHome, TildePathsOnly) {
  auto out = ExpandHome({"~/.claude", "/abs", "~user/x"});
  ASSERT_EQ(out.size(), 3u);
  // ExpandHome uses the home directory of the machine running the test, so only the ending and the
  // missing tilde can be checked.
  EXPECT_NE(out[0].find("/.claude"), std::string::npos);
  EXPECT_NE(out[0].substr(0, 1), "~");
  EXPECT_EQ(out[1], "/abs");
  EXPECT_EQ(out[2], "~user/x");
  EXPECT_TRUE(ExpandHome({}).empty());
  using platform::Os;
  // Home and system are passed in, so both path styles can be tested on one host. For Windows the
  // slashes after the tilde turn into backslashes too.
  EXPECT_EQ(ExpandHomeIn({"~/.codex/sessions"}, "C:\\Users\\ada", Os::kWindows),
            std::vector<std::string>{"C:\\Users\\ada\\.codex\\sessions"});
  // The trailing slash of the home directory is not doubled.
  EXPECT_EQ(ExpandHomeIn({"~/.codex/sessions"}, "/home/ada/", Os::kLinux),
            std::vector<std::string>{"/home/ada/.codex/sessions"});
  // A blank home leaves the path as written; expanding it would give a path from the root.
  EXPECT_EQ(ExpandHomeIn({"~/.x"}, "  ", Os::kLinux), std::vector<std::string>{"~/.x"});
}

TEST(CapLevel, TextsRoundTrip) {
  // The levels are listed by hand, so a new one is covered only once it is added here.
  for (auto l : {CapLevel::kYes, CapLevel::kNo, CapLevel::kUnknown, CapLevel::kUnenforceable,
                 CapLevel::kAuthRequired}) {
    EXPECT_EQ(CapLevelFromText(CapLevelText(l)), l);
  }
  EXPECT_EQ(CapLevelText(CapLevel::kAuthRequired), "auth-required");
  EXPECT_FALSE(CapLevelFromText("maybe").has_value());
  // The number is cast on purpose: a value without a name of its own must read as "unstated".
  EXPECT_EQ(UsageInputSemanticsText(static_cast<UsageInputSemantics>(9)), "unstated");
  EXPECT_EQ(UsageInputSemanticsText(UsageInputSemantics::kIncludesCache), "includes-cache");
}

}  // namespace
}  // namespace runtimes
