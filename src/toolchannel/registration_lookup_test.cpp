/*
 * Checks that a registration can be read back from the places the lookup searches: Codex
 * arguments, a file given as an argument, and environment values holding inline JSON, a folder or
 * a file path. Some inputs come from CodexMCPConfigArgs and OpenCodeConfigContent, so a change in
 * what those write shows up here. Labels are compared in full, so rewording one in the lookup
 * breaks these tests.
 */
#include "toolchannel/registration_lookup.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "enforce/enforce_test_util.h"
#include "toolchannel/registration.h"

namespace toolchannel {
namespace {

using enforce::testing::WriteText;
using Line = std::vector<std::string>;

TEST(RegistrationLookup, CodexSettingsRoundTrip) {
  auto r = MarrowbayFromCodexArgs({"-c", R"(mcp_servers.marrowbay.command='C:\Tools\vantrel.exe')", "-c",
                                   R"(mcp_servers.marrowbay.args=['tool-server','--workspace','C:\w'])"});
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.command_line, (Line{"C:\\Tools\\vantrel.exe", "tool-server", "--workspace", "C:\\w"}));
  // Inside double quotes each pair of backslashes becomes one, unlike the single-quoted path
  // above, which is kept as written.
  EXPECT_EQ(MarrowbayFromCodexArgs({R"(mcp_servers.marrowbay.command="C:\\Tools\\v.exe")"}).command_line,
            Line{"C:\\Tools\\v.exe"});
  EXPECT_FALSE(MarrowbayFromCodexArgs({"mcp_servers.marrowbay.args=['a']"}).found);
  // What the registration writes is what the lookup reads.
  Line args{"tool-server", "--workspace", "/tmp/it's here", "--task", "t\n1"};
  // Index 0 of the result is the program, so element n of args sits at n + 1: the path args[2] is
  // command_line[3]. Its apostrophe makes the writer choose double quotes.
  auto back = ResolveMarrowbayRegistration(CodexMCPConfigArgs("/opt/v", args), {});
  EXPECT_EQ(back.label, "codex -c mcp_servers.marrowbay");
  EXPECT_EQ(back.command_line[0], "/opt/v");
  EXPECT_EQ(back.command_line[3], "/tmp/it's here");
  EXPECT_EQ(back.command_line[5], "t\\n1") << "a list element keeps its escape sequences";
}

TEST(RegistrationLookup, TomlTexts) {
  EXPECT_EQ(ParseTOMLStringArrayValue(R"(['a','',"b"])"), (Line{"a", "", "b"}));
  EXPECT_EQ(ParseTOMLStringArrayValue("['a','b'"), Line{});
  // The brackets match but the second text never closes, so only the first is returned; without
  // the closing bracket, as above, nothing is.
  EXPECT_EQ(ParseTOMLStringArrayValue("['a','b]"), Line{"a"});
  EXPECT_EQ(ParseTOMLStringValue(" 'x\\y' "), "x\\y");
  EXPECT_EQ(ParseTOMLStringValue("bare"), "");
}

TEST(RegistrationLookup, FilesFoldersAndInlineConfiguration) {
  enforce::testing::TempDir t;
  WriteText(t / "mcp.json", R"({"mcpServers":{"marrowbay":{"command":"/v","args":["tool-server",7,null]}}})");
  // The two options start with '-' and are passed over, so the path between them is the one
  // argument opened.
  auto f = ResolveMarrowbayRegistration({"--mcp-config", t / "mcp.json", "--strict-mcp-config"}, {});
  EXPECT_EQ(f.label, "配置文件 mcp.json");
  EXPECT_EQ(f.command_line, (Line{"/v", "tool-server", "7", "<nil>"}));

  WriteText(t / "home/mcp.json", R"({"mcpServers":{"marrowbay":{"command":["/k","tool-server"]}}})");
  auto d = ResolveMarrowbayRegistration({}, {{"KIMI_CODE_HOME", t / "home"}});
  EXPECT_EQ(d.label, "环境变量 KIMI_CODE_HOME → mcp.json");
  EXPECT_EQ(d.command_line, (Line{"/k", "tool-server"}));

  // OpenCode's form differs twice from the file above: the entry sits under mcp, and program and
  // arguments share one list.
  auto inl = ResolveMarrowbayRegistration({}, {{"OPENCODE_CONFIG_CONTENT", OpenCodeConfigContent("/o", {"tool-server"})}});
  EXPECT_EQ(inl.label, "环境变量 OPENCODE_CONFIG_CONTENT（内联配置）");
  EXPECT_EQ(inl.command_line, (Line{"/o", "tool-server"}));

  WriteText(t / "g/settings.json", R"({"mcpServers":{"marrowbay":{"command":"/g"}}})");
  EXPECT_EQ(ResolveMarrowbayRegistration({}, {{"GEMINI_CLI_SYSTEM_SETTINGS_PATH", t / "g/settings.json"}}).label,
            "环境变量 GEMINI_CLI_SYSTEM_SETTINGS_PATH");
  WriteText(t / "gh/.gemini/settings.json", R"({"mcpServers":{"marrowbay":{"command":"/gh","args":["tool-server"]}}})");
  // The value is the home, not its .gemini folder, so the first three candidate files are missing
  // and the fourth matches.
  auto gh = ResolveMarrowbayRegistration({}, {{"GEMINI_CLI_HOME", t / "gh"}});
  EXPECT_EQ(gh.label, "环境变量 GEMINI_CLI_HOME → .gemini/settings.json");
  EXPECT_EQ(gh.command_line, (Line{"/gh", "tool-server"}));

  // A blank command under mcpServers falls through to mcp; a blank first
  // list element is no command.
  EXPECT_EQ(MarrowbayFromJSON(R"({"mcpServers":{"marrowbay":{"command":" "}},"mcp":{"marrowbay":{"command":["/m"]}}})")
                .command_line,
            Line{"/m"});
  EXPECT_FALSE(MarrowbayFromJSON(R"({"mcp":{"marrowbay":{"command":[" ","x"]}}})").found);
  // Here "nothing" is tried as a file name, and "not json" as inline text, folder and file, before
  // the search gives up.
  EXPECT_FALSE(ResolveMarrowbayRegistration({"-c", "nothing"}, {{"X", "not json"}}).found);
}

}  // namespace
}  // namespace toolchannel
