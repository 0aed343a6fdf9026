#include "enforce/denials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/runtimes/testdata_test.h"

namespace enforce {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

std::vector<std::string> Rows(const std::vector<DeniedCommand>& d) {
  std::vector<std::string> out;
  for (const auto& c : d) out.push_back(c.Tool + "|" + c.Command + "|" + c.Reason);
  return out;
}

// Drops the lines of `text` that contain `needle`.
std::string Without(const std::string& text, const std::string& needle) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t eol = text.find('\n', start);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(start, eol - start);
    if (line.find(needle) == std::string::npos) out += line + "\n";
    start = eol + 1;
  }
  return out;
}

// A recorded Claude Code run in which its own approval rule refused
// `make test`: the final result lists the refusal.
TEST(ClaudeDenialsTest, RecordedStream) {
  const std::string stream = runtimes::Testdata("claude_recorded_denied.jsonl");
  EXPECT_THAT(Rows(DetectPermissionDenials("claude", stream, "")),
              ElementsAre("Bash|make test|This command requires approval"));
  // Without the result event the refusal during the run is read, with the
  // command of the tool-use block of the same id.
  const std::string noResult = Without(stream, "\"type\":\"result\"");
  ASSERT_NE(noResult, stream);
  EXPECT_THAT(Rows(DetectClaudeDenials(noResult)), ElementsAre("Bash|make test|This command requires approval"));
}

TEST(ClaudeDenialsTest, ResultRules) {
  const std::string toolUse =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","input":{"command":"rm -rf build"}}]}})";
  const std::string during =
      R"({"type":"system","subtype":"permission_denied","tool_name":"Bash","tool_use_id":"t1","message":"denied by rule"})";
  // An empty list in the last result wins over refusals during the run.
  EXPECT_TRUE(DetectClaudeDenials(toolUse + "\n" + during + "\n" + R"({"type":"result","permission_denials":[]})").empty());
  // A result refusal without its command takes the tool-use block's.
  EXPECT_THAT(Rows(DetectClaudeDenials(toolUse + "\n" +
                                       R"({"type":"result","permission_denials":[{"tool_name":"Bash","tool_use_id":"t1"},)"
                                       R"({"tool_name":"Write","tool_use_id":"t9"}]})")),
              ElementsAre("Bash|rm -rf build|This command requires approval", "Write||This command requires approval"));
  // The same refusal reported twice during the run counts once.
  EXPECT_THAT(Rows(DetectClaudeDenials(toolUse + "\n" + during + "\n" + during)), ElementsAre("Bash|rm -rf build|denied by rule"));
  // A claude run refused in plain text only is not read by phrases.
  EXPECT_TRUE(DetectPermissionDenials(" Claude ", "", "Bash tool requires approval").empty());
  EXPECT_TRUE(DetectClaudeDenials("  \n").empty());
}

TEST(GenericDenialsTest, Phrases) {
  EXPECT_THAT(Rows(DetectPermissionDenials("gemini", "", "  Bash tool requires approval  ")),
              ElementsAre("bash||Bash tool requires approval"));
  EXPECT_THAT(Rows(DetectPermissionDenials("codex", "exec: `make deploy` denied by sandbox", "")),
              ElementsAre("exec||exec: `make deploy` denied by sandbox"));
  // A phrase without a tool word or quoted name is ignored.
  EXPECT_TRUE(DetectPermissionDenials("codex", "", "this requires approval").empty());
  // "tool" comes before the quoted name: the refusal has no tool name.
  auto d = DetectPermissionDenials("qwen", "", "the tool 'Foo' needs your approval");
  EXPECT_THAT(Rows(d), ElementsAre("||the tool 'Foo' needs your approval"));
  EXPECT_THAT(UnclassifiedDenials(d), ElementsAre("（Runtime 连工具名都没给）"));
  EXPECT_THAT(Rows(DetectGenericDenials("call \"Deploy.Prod\" requires approval", ApprovalPhrases())),
              ElementsAre("deploy.prod||call \"Deploy.Prod\" requires approval"));
  // Only the last 200 lines are read.
  std::string old = "Bash requires approval\n";
  for (int i = 0; i < 200; ++i) old += "line " + std::to_string(i) + "\n";
  EXPECT_TRUE(DetectGenericDenials(old, ApprovalPhrases()).empty());
  // Tool announcements are not read as refusals.
  EXPECT_TRUE(DetectGenericDenials(R"({"type":"system","subtype":"init","tools":["Bash requires approval"]})",
                                   ApprovalPhrases())
                  .empty());
}

TEST(GenericDenialsTest, Words) {
  EXPECT_TRUE(ContainsWord("use mcp__srv__x", "mcp__"));
  EXPECT_TRUE(ContainsWord("marrowbay_exec refused", "marrowbay_"));
  EXPECT_FALSE(ContainsWord("bashful", "bash"));
  EXPECT_TRUE(ContainsWord("bashful bash", "bash"));
  EXPECT_FALSE(ContainsWord("my_shell", "shell"));
  EXPECT_EQ(DenialToolOnLine("the command was denied").tool, "");
  EXPECT_TRUE(DenialToolOnLine("the command was denied").named);
  EXPECT_FALSE(DenialToolOnLine("nothing named \"x\": here").named);
}

TEST(ToolTiersTest, TableAndSummaries) {
  EXPECT_EQ(PermForTool("mcp__srv__bash"), "exec");
  EXPECT_EQ(PermForTool("  Glob "), "read");
  EXPECT_EQ(PermForTool("WebFetch"), "web");
  EXPECT_EQ(PermForTool("mystery"), "");
  EXPECT_EQ(PermForTool(""), "");
  const std::vector<DeniedCommand> d = {{"Bash", "make test", "r"}, {"Bash", " make test", "r"},
                                        {"Bash", "make test", "r"}, {"Mystery", "", "r"}, {"", "", "r"}};
  EXPECT_EQ(SummarizeDenied(d), "`make test`、` make test`、Mystery");
  EXPECT_EQ(SummarizeDenied({{"", "", "r"}}), "一条命令（Runtime 没有给出原文）");
  EXPECT_THAT(UnclassifiedDenials(d), ElementsAre("Mystery", "（Runtime 连工具名都没给）"));
}

}  // namespace
}  // namespace enforce
