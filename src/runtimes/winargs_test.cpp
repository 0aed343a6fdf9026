#include "runtimes/winargs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace runtimes {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(WindowsEscapeArg, QuotesWhatTheCRuntimeSplits) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"dir\\", "dir\\"},
      {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
      {"my dir\\", "\"my dir\\\\\""},
      {"a\"b", "a\\\"b"},
      {"a\\\"b", "a\\\\\\\"b"},
      {"tab\there", "\"tab\there\""},
      {"x \\\\", "\"x \\\\\\\\\""},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsEscapeArg(c.in), c.want) << c.in;
  EXPECT_EQ(WindowsComposeCommandLine({}), "");
  EXPECT_EQ(WindowsComposeCommandLine({"a b", "", "c"}), "\"a b\" \"\" c");
}

TEST(WindowsCommandLine, BatchEntriesGoThroughCmd) {
  EXPECT_EQ(WindowsSpawnArgv("C:\\npm\\qwen.cmd", {"-p"}),
            (std::vector<std::string>{"cmd.exe", "/d", "/s", "/c", "C:\\npm\\qwen.cmd", "-p"}));
  EXPECT_EQ(WindowsSpawnArgv("codex.exe", {"exec"}), (std::vector<std::string>{"codex.exe", "exec"}));
  // Chinese characters count one unit each, an emoji two.
  EXPECT_EQ(Utf16Units("中文"), 2u);
  EXPECT_EQ(Utf16Units("😀"), 2u);
  EXPECT_EQ(Utf16Units("\xff"), 1u);
  EXPECT_EQ(WindowsCommandLineUnits("a.exe", {"中文😀"}), 5u + 1 + 4);
}

TEST(CommandLineTooLong, LimitsAreInclusive) {
  // "a.exe " + argument of n bytes.
  const std::string prog = "a.exe";
  auto arg = [&](std::size_t total) { return std::string(total - prog.size() - 1, 'x'); };
  EXPECT_FALSE(CommandLineTooLong(prog, {arg(32767)}, ""));
  base::Error err = CommandLineTooLong(prog, {arg(32768)}, "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsInputChannelError(err));
  EXPECT_THAT(err.message(), HasSubstr("最终命令行 32768 个字符，上限 32767"));
  EXPECT_THAT(err.message(), HasSubstr("这不是 a.exe 不认"));
  EXPECT_THAT(err.message(), HasSubstr("这一趟已经停下，没有起过进程。"));

  // Batch entries: counted over "cmd.exe /d /s /c <path> <args>".
  const std::string bat = "C:\\npm\\gemini.cmd";
  const std::size_t head = std::string("cmd.exe /d /s /c ").size() + bat.size() + 1;
  EXPECT_FALSE(CommandLineTooLong(bat, {std::string(8191 - head, 'y')}, ""));
  err = CommandLineTooLong(bat, {std::string(8192 - head, 'y')}, "");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("批处理文件（gemini.cmd）"));
  EXPECT_THAT(err.message(), Not(HasSubstr("任务提示词")));
}

TEST(CommandLineTooLong, NamesThePromptWhenItIsOnTheCommandLine) {
  std::string prompt(40000, 'p');
  base::Error err = CommandLineTooLong("kimi.exe", {"-p", prompt}, prompt);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("其中 40000 个字符是任务提示词"));
  EXPECT_TRUE(err.message().ends_with("这一趟已经停下，没有起过进程。"));
}

TEST(CheckBatchEntryArgs, RefusesWhatCmdReinterprets) {
  base::Error err = CheckBatchEntryArgs("C:\\npm\\kimi.cmd", {"--yolo", "50% done"}, "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsInputChannelError(err));
  EXPECT_THAT(err.message(), HasSubstr("批处理文件（kimi.cmd）"));
  EXPECT_THAT(err.message(), HasSubstr("第 1 段参数里的 \"%\" 会被它重新解释"));
  EXPECT_THAT(err.message(), HasSubstr("原样片段：50% done"));
  // The same argument for a program that is not a batch file passes.
  EXPECT_FALSE(CheckBatchEntryArgs("C:\\bin\\kimi.exe", {"50% done"}, ""));

  err = CheckBatchEntryArgs("k.bat", {"line one\nline two"}, "");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("第 0 段参数里的 \"\\n\""));
  EXPECT_THAT(err.message(), HasSubstr("line one ⏎ line two"));

  for (std::string s : {"&", "|", "<", ">", "^", "%", "\"", "\r", "\n"}) {
    EXPECT_EQ(BatchUnsafeArg("ok" + s + "&"), s);
  }
  EXPECT_EQ(BatchUnsafeArg("中文 (x) ~!@#$*"), std::nullopt);
}

TEST(CheckBatchEntryArgs, TellsThePromptApart) {
  std::string prompt(100, 'q');
  prompt[70] = '&';
  base::Error err = CheckBatchEntryArgs("x.cmd", {"--prompt=" + prompt}, prompt);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("这一段是**任务提示词**"));
  EXPECT_TRUE(PromptCarriedIn({"pre " + prompt.substr(0, 64) + " post"}, prompt));
  EXPECT_FALSE(PromptCarriedIn({prompt.substr(0, 63)}, prompt));
  EXPECT_FALSE(PromptCarriedIn({"anything"}, ""));
}

TEST(ClipArg, ShowsLineFeedsAndCutsLongText) {
  EXPECT_EQ(ClipArg("a\nb"), "a ⏎ b");
  std::string long_arg;
  for (int i = 0; i < 20; ++i) long_arg += "line\nmore";
  std::string got = ClipArg(long_arg);
  EXPECT_TRUE(got.ends_with("…"));
  EXPECT_EQ(got.size(), 80u + std::string("…").size());
  EXPECT_TRUE(got.starts_with("line ⏎ more"));
  // A cut never splits a character.
  std::string han;
  for (int i = 0; i < 40; ++i) han += "汉";
  std::string clipped = ClipArg(han);
  EXPECT_EQ(clipped, std::string(han.substr(0, 78)) + "…");
}

TEST(PosixArgsTooLong, RefusesWhatExecveRejects) {
  PosixArgLimits limits{100, 1000};
  EXPECT_FALSE(PosixArgsTooLong("/bin/rt", {std::string(99, 'a')}, {"A=b"}, "", limits));
  base::Error err = PosixArgsTooLong("/bin/rt", {"-p", std::string(100, 'a')}, {}, std::string(100, 'a'), limits);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsInputChannelError(err));
  EXPECT_THAT(err.message(), HasSubstr("第 1 段参数有 100 字节"));
  EXPECT_THAT(err.message(), HasSubstr("任务提示词"));

  err = PosixArgsTooLong("/bin/rt", {}, {"BIG=" + std::string(200, 'v')}, "", limits);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("环境变量 BIG"));

  std::vector<std::string> many(20, std::string(50, 'm'));
  err = PosixArgsTooLong("/bin/rt", many, {}, "", limits);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("上限 1000 字节（ARG_MAX）"));
}

TEST(CheckCommandLine, FollowsTheSystemGiven) {
  // A batch argument with "%" is refused only under Windows rules.
  EXPECT_TRUE(CheckCommandLine(platform::Os::kWindows, "x.cmd", {"100%"}, {}, ""));
  EXPECT_FALSE(CheckCommandLine(platform::Os::kLinux, "x.cmd", {"100%"}, {}, ""));
  // One argument over the Linux limit is refused there, but Windows would
  // refuse it for its own total length.
  std::string huge(200000, 'h');
  EXPECT_THAT(CheckCommandLine(platform::Os::kLinux, "/bin/rt", {huge}, {}, "").message(), HasSubstr("第 0 段参数"));
  EXPECT_THAT(CheckCommandLine(platform::Os::kWindows, "rt.exe", {huge}, {}, "").message(),
              HasSubstr("上限 32767"));
}

}  // namespace
}  // namespace runtimes
