/*
 * Pins the command recognizers, the tool vocabulary and the note texts through tables of inputs
 * and expected results. The recognizers run on literal command strings, so no shell or keychain is
 * touched. The vocabulary test passes through the real registry and the argument scanner together,
 * while the note tests compare whole texts or just their fixed beginnings and endings.
 */
#include "runtimes/own_auth.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace runtimes {
namespace {

// The claude-code row repeats the first row's command and expects false, which pins that aliases
// are not resolved. The second row covers outer blanks and letter case in both kind and command.
// The last agy row shows that the claude service name does not help a kind without an own-auth
// prefix.
TEST(OwnAuth, KeychainAndSafeCommands) {
  struct Case {
    const char* kind;
    const char* command;
    bool own;
  } cases[] = {
      {"claude", R"(security find-generic-password -a someone -s "Claude Code")", true},
      {" CLAUDE ", R"(  SECURITY find-generic-password -a me -s "claude code" -w)", true},
      {"claude", R"(security find-generic-password -a someone -s "GitHub")", false},
      {"claude-code", R"(security find-generic-password -a someone -s "Claude Code")", false},
      {"gemini", "security list-keychains -d user", true},
      {"agy", "security default-keychain", true},
      {"antigravity", "security list-keychains", true},
      {"agy", R"(security find-generic-password -a x -s "claude code")", false},
      {"codex", "security list-keychains", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRuntimeOwnAuthCommand(c.kind, c.command), c.own) << c.kind << ": " << c.command;
  }
}

// The first row names one IDE and stops at one hit. The cat row names two, but its first word is
// not a search program, and the grep after the pipe does not make up for that.
TEST(OwnAuth, SelfProbeNeedsTwoIdeNames) {
  struct Case {
    const char* command;
    bool probe;
  } cases[] = {
      {R"(ps aux | grep -i "cursor helper")", false},
      {R"(ps aux | grep -e "Code Helper" -e PyCharm)", true},
      {R"(/usr/bin/pgrep -f "windsurf helper|jetbrains")", true},
      {R"(grep.exe "code helper" "pycharm")", false},
      {R"(cat x | grep "code helper" pycharm)", false},
      {"", false},
      {R"(ps "code helper" "code helper")", false},  // one needle twice
  };
  for (const auto& c : cases) EXPECT_EQ(IsRuntimeSelfProbeCommand(c.command), c.probe) << c.command;
}

TEST(OwnAuth, UnknownRuleToolsAgainstTheVocabulary) {
  const auto v = ContractToolVocabulary({});
  for (const char* t : {"Bash", "Read", "TodoWrite", "mcp__marrowbay__marrowbay_read", "ToolSearch", "DeferExecuteTool"}) {
    EXPECT_TRUE(v.count(t)) << t;
  }
  EXPECT_FALSE(v.count("TODOWRITE"));  // exact comparison
  // The first flag opens a list in which only Foo is unknown; Foo(y) continues that list but its
  // tool is already reported. --model closes the list, so opus is ignored. The upper-case flag
  // opens a new one, where the empty argument yields nothing without ending the list, and Bar is
  // reported.
  std::vector<std::string> args = {"--allowedTools", "Bash(git:*), mcp__marrowbay__marrowbay_read ,Foo(x)",
                                   "Foo(y)", "--model", "opus", "--DISALLOWED-TOOLS", "", "Bar"};
  EXPECT_EQ(UnknownContractPermRuleTools(args, {}), (std::vector<std::string>{"Foo(x)", "Bar"}));
  // The tools the tool channel's policy denies are known too.
  EXPECT_EQ(UnknownContractPermRuleTools(args, {"Bar"}), (std::vector<std::string>{"Foo(x)"}));
}

TEST(OwnAuth, Notes) {
  // Blank kind and version bring in both fallback texts, and the reason loses its outer blanks.
  EXPECT_EQ(RuntimeGrammarProbeNote(" ", "", " 不认 "),
            "这一家 Runtime（版本核不到）对我们下发的权限参数有异议：不认。**任务照常执行** —— 这是 Runtime 版本 / "
            "参数差异的一笔账，不是拒跑的理由；边界由 MarrowBay Tool Server + exec_guard + 文件系统基线守，与它认不认这个开关无关。");

  EXPECT_EQ(PermVocabularyGapNote("claude", {}), "");
  std::string one = PermVocabularyGapNote("claude", {"Foo(x)"});
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the sentence free to change.
  EXPECT_EQ(one.rfind("下发给 claude 的权限规则里有 1 条，工具名 MarrowBay 的词表不认得（Foo(x)）。", 0), 0u) << one;
  std::string two = PermVocabularyGapNote("", {"A", "B"});
  EXPECT_EQ(two.rfind("下发给 这一家 Runtime 的权限规则里有 2 条，工具名 MarrowBay 的词表不认得（A、B）。", 0), 0u);

  const std::string tail =
      " **任务照常执行**：Runtime 原生读 / 写 / 改 / 执行工具都在，由 exec_guard 垫片与文件系统基线归因守边界；这一笔只是账。";
  std::string defect = ToolChannelProbeNote("qwen", {"MARROWBAY_TOOL_CHANNEL_DEFECT", "handshake", "no tools"});
  EXPECT_EQ(defect.rfind("marrowbay_tool_channel_defect: **这是 MarrowBay 自己的缺陷，不是 qwen 接不进来**（handshake "
                         "级探针）：no tools —— ",
                         0),
            0u);
  std::string sw = ToolChannelProbeNote("qwen", {"TOOL_CHANNEL_INCOMPATIBLE", "call", "refused"});
  EXPECT_EQ(sw.rfind("runtime_switch_tool_channel_incompatible: qwen 用不了 MarrowBay 受控工具通道（call 级探针）：refused —— ", 0),
            0u);
  // Both verdicts must end in the same words, that the task runs on, whichever side is blamed.
  for (const auto& n : {defect, sw}) EXPECT_EQ(n.substr(n.size() - tail.size()), tail);
}

TEST(OwnAuth, RuntimeOwnNetworkAddsNoWebTier) {
  EXPECT_FALSE(WebNeedForRuntime("claude", {}));
}

}  // namespace
}  // namespace runtimes
