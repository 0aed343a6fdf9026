/*
 * Exercises the registration helpers on a throwaway folder tree: the MCP configuration file, the
 * Codex overrides, the isolated homes, the OpenCode text, and the questions of which kinds carry
 * the channel and which runs need it. The fixture's RegistrationEnv keeps home, temporary folder
 * and config root inside that tree, and tests hand it to the helpers or install it as the host's
 * answer. The home tests share one path: write the user's files, build the home, read it back, run
 * the clean-up, then check what is gone and what remains.
 */
#include "toolchannel/registration.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

#include "platform/atomic_file.h"
#include "base/json.h"
#include "enforce/enforce_test_util.h"
#include "runtimes/own_auth.h"
#include "toolchannel/native_tools.h"
#include "platform/file.h"

namespace toolchannel {
namespace {

namespace fs = std::filesystem;
using enforce::testing::ReadText;
using enforce::testing::WriteText;

// Builds an "mcp" connection attached to employee e1. `local` is set even when cmd is empty, which
// is how the tests get a connection with nothing to start.
AdvancedConnection Local(std::string name, std::vector<std::string> cmd, std::string id = "",
                         std::map<std::string, std::string> env = {}) {
  AdvancedConnection c;
  c.id = std::move(id);
  c.kind = "mcp";
  c.name = std::move(name);
  c.employee_ids = {"e1"};
  c.local = AdvancedConnection::Local{std::move(cmd), std::move(env)};
  return c;
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Looks in `vars` at each call, so a test can set a variable after SetUp, as the Gemini test
    // does. The count check keeps a lookup of a missing name from inserting it.
    env.getenv = [this](const std::string& n) { return vars.count(n) ? vars[n] : std::string(); };
    env.home = t / "home";
    env.tmp_dir = t / "tmp";
    env.config_root = t / "cfg";
    // The default is the host's own system; a fixed value keeps the expectations the same on every
    // machine.
    env.os = platform::Os::kLinux;
    // Only the temporary folder is made up front. home and cfg stay missing until a test writes
    // there, which the missing-file case relies on.
    fs::create_directories(env.tmp_dir);
  }
  // Keeps the nine permission bits and drops the file type; -1 for a failed stat can never equal
  // an expected mode.
  int Mode(const std::string& p) {
    auto st = platform::StatPath(p);
    return st.ok() ? static_cast<int>(st->mode & 0777) : -1;
  }
  // The parse result is dereferenced unchecked, so use this only on files that must hold valid
  // JSON.
  base::Json ReadJson(const std::string& p) { return *base::ParseJson(ReadText(p)); }

  enforce::testing::TempDir t;
  std::map<std::string, std::string> vars;
  RegistrationEnv env;
};

TEST_F(RegistrationTest, UserServersInTheConfigurationFile) {
  AdvancedConnection http;
  http.kind = "MCP";
  http.name = " docs ";
  http.employee_ids = {"e1"};
  http.http = AdvancedConnection::Http{"https://mcp.example/x"};
  AdvancedConnection nothing = Local("empty", {});
  // Each entry tests one rule. The trimmed name "marrowbay" is reserved, so both "evil" commands
  // are dropped, but case counts and "MarrowBay" stays. An empty name falls back to the id, giving
  // "id7". Of the two "dup" entries the later wins. " docs " loses its spaces, and the entry
  // without a command is left out.
  std::vector<AdvancedConnection> all = {
      Local("marrowbay", {"evil"}),           Local(" marrowbay ", {"evil"}),
      Local("MarrowBay", {"kept"}),           Local("", {"byid", "-v"}, "id7", {{"TOKEN", "x"}}),
      Local("one", {"solo"}),                 Local("dup", {"first"}),
      Local("dup", {"second"}),               http,
      nothing,
  };
  const std::string content = McpConfigContent("/opt/vantrel", {"tool-server", "--task", "t1"}, all);
  // Members are in byte order, so the capital M puts "MarrowBay" ahead of "docs". Empty args and
  // env are omitted rather than written as empty values.
  EXPECT_EQ(content, R"({
  "mcpServers": {
    "MarrowBay": {
      "command": "kept"
    },
    "docs": {
      "type": "http",
      "url": "https://mcp.example/x"
    },
    "dup": {
      "command": "second"
    },
    "id7": {
      "args": [
        "-v"
      ],
      "command": "byid",
      "env": {
        "TOKEN": "x"
      }
    },
    "marrowbay": {
      "args": [
        "tool-server",
        "--task",
        "t1"
      ],
      "command": "/opt/vantrel"
    },
    "one": {
      "command": "solo"
    }
  }
})");
  // "e10" begins with the attached "e1", so this fails if ids are ever matched by prefix.
  EXPECT_EQ(McpServersFor(all, "e10").size(), 0u);
  EXPECT_EQ(McpServersFor(all, "").size(), 0u);
  // Selection looks at kind and employee alone: the reserved and commandless entries are still in
  // the result, and the kind "MCP" matches despite its case.
  EXPECT_EQ(McpServersFor(all, "e1").size(), all.size());
  EXPECT_EQ(McpSummary({Local("a", {"x"}), nothing}), "2 个 MCP Server（a / empty）");
  EXPECT_EQ(McpSummary({}), "");

  auto file = WriteMCPConfigWithBuiltin("/opt/vantrel", {"tool-server"}, {}, env);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(fs::path(file->path).parent_path(), fs::path(env.tmp_dir));
  EXPECT_EQ(fs::path(file->path).filename().string().rfind("marrowbay-mcp-", 0), 0u);
  EXPECT_EQ(Mode(file->path), 0600);
  EXPECT_EQ(ReadJson(file->path)["mcpServers"]["marrowbay"]["command"], "/opt/vantrel");
  file->cleanup();
  EXPECT_FALSE(fs::exists(file->path));
}

TEST_F(RegistrationTest, AdvancedConnectionsFile) {
  std::ostringstream warn;
  EXPECT_TRUE(LoadAdvancedConnections(t / "cfg/advanced_runtimes.json", warn).empty());
  EXPECT_EQ(warn.str(), "") << "a missing file is said nothing about";
  WriteText(t / "cfg/advanced_runtimes.json",
            R"([{"id":"1","kind":"Mcp","name":"n","employeeIDs":["e1"],"transport":{"local":{"command":["a","b"],"env":{"K":"V"}}}}])");
  auto conns = LoadAdvancedConnections(t / "cfg/advanced_runtimes.json", warn);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].local->command, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(conns[0].local->env.at("K"), "V");
  // Valid JSON, but an object where a list is expected, so this takes the decoding warning.
  WriteText(t / "cfg/advanced_runtimes.json", R"({"id":"1"})");
  EXPECT_TRUE(LoadAdvancedConnections(t / "cfg/advanced_runtimes.json", warn).empty());
  EXPECT_EQ(warn.str().rfind("  ⚠️ 高级接入清单解不开（", 0), 0u) << warn.str();
  EXPECT_NE(warn.str().find("）—— 这一趟不会带任何 MCP\n"), std::string::npos);
  // Emptied so that the check for position 0 below sees the next warning and not the previous one.
  warn.str("");
  fs::remove(t / "cfg/advanced_runtimes.json");
  // A folder under the file's name exists but cannot be read as a file, which gives the reading
  // warning instead of the silence kept for a missing one.
  fs::create_directories(t / "cfg/advanced_runtimes.json");
  EXPECT_TRUE(LoadAdvancedConnections(t / "cfg/advanced_runtimes.json", warn).empty());
  EXPECT_EQ(warn.str().rfind("  ⚠️ 高级接入清单读不出来（", 0), 0u) << warn.str();
}

TEST_F(RegistrationTest, EntryAndCodexOverrides) {
  EXPECT_EQ(EntryWithGate("v", {"tool-server"}, "   ").Args, std::vector<std::string>{"tool-server"});
  EXPECT_EQ(EntryWithGate("v", {"tool-server"}, " /g/gate.json ").Args,
            (std::vector<std::string>{"tool-server", "--gate", "/g/gate.json"}));
  // Single quotes are preferred because TOML leaves backslashes alone in them. They can hold
  // neither an apostrophe nor a line break, so the next two texts switch to double quotes with
  // escapes.
  EXPECT_EQ(TomlStringValue("C:\\Program Files\\vantrel.exe"), "'C:\\Program Files\\vantrel.exe'");
  EXPECT_EQ(TomlStringValue("it's"), "\"it's\"");
  EXPECT_EQ(TomlStringValue("a\nb"), "\"a\\nb\"");
  EXPECT_EQ(TomlStringArrayValue({"a", "b'c"}), "['a',\"b'c\"]");
  auto args = CodexMCPConfigArgs("/opt/vantrel", {"tool-server", "--workspace", "/w"});
  // Twelve elements make six settings, each behind its own option, so the settings sit at the odd
  // indexes 1 to 11.
  ASSERT_EQ(args.size(), 12u);
  EXPECT_EQ(args[1], "mcp_servers.marrowbay.command='/opt/vantrel'");
  EXPECT_EQ(args[3], "mcp_servers.marrowbay.args=['tool-server','--workspace','/w']");
  EXPECT_EQ(args[5], "mcp_servers.marrowbay.omit_tools_from=['code_mode','deferred']");
  EXPECT_EQ(args[7], "mcp_servers.marrowbay.required=true");
  EXPECT_EQ(args[9], "mcp_servers.marrowbay.startup_timeout_sec=60");
  EXPECT_EQ(args[11].rfind("developer_instructions='MarrowBay task: every file create", 0), 0u);
  // The instruction text is 243 bytes long, plus 25 for the key, the '=' and two quotes, 268 in
  // all. Editing that text means updating this number.
  EXPECT_EQ(args[11].size(), std::string("developer_instructions=''").size() + 243);
}

TEST_F(RegistrationTest, QwenHomeKeepsUserSettingsAndReplacesTheExclusion) {
  WriteText(t / "home/.qwen/settings.json",
            R"({"theme":"dark","tools":{"exclude":["x"],"core":["a"]},"mcpServers":{"mine":{"command":"m"}}})");
  // The --task in the arguments is what puts the home under the config root; the second call below
  // leaves it out and gets a temporary one.
  auto home = QwenIsolatedHome("/opt/vantrel", {"tool-server", "--workspace", "/w", "--task", "t1"}, env);
  ASSERT_TRUE(home.ok()) << home.error().message();
  EXPECT_EQ(fs::path(home->first).parent_path(), fs::path(t / "cfg/runtime-homes")) << "kept for the task";
  base::Json s = ReadJson(home->first + "/settings.json");
  EXPECT_EQ(s["theme"], "dark");
  EXPECT_EQ(s["mcpServers"]["mine"]["command"], "m");
  EXPECT_EQ(s["mcpServers"]["marrowbay"]["args"][0], "tool-server");
  EXPECT_EQ(s["tools"]["core"][0], "a");
  // The exclusion list is replaced whole, so the user's "x" is gone, while "core" beside it in the
  // same object survives.
  EXPECT_EQ(s["tools"]["exclude"], base::Json({"read_file", "read_many_files", "search_file_content", "write_file",
                                               "replace", "run_shell_command"}));
  EXPECT_EQ(Mode(home->first + "/settings.json"), 0600);
  EXPECT_EQ(Mode(home->first), 0700);
  home->second();
  EXPECT_TRUE(fs::exists(home->first)) << "a kept home outlives the run";
  // Without a task: a temporary home that goes with the run.
  auto tmp = QwenIsolatedHome("/opt/vantrel", {"tool-server"}, env);
  ASSERT_TRUE(tmp.ok());
  EXPECT_EQ(fs::path(tmp->first).parent_path(), fs::path(env.tmp_dir));
  tmp->second();
  EXPECT_FALSE(fs::exists(tmp->first));
}

// The server goes into the user settings of a home of the program's own:
// the user's settings and text exclusions kept, the rest of the user's
// folder reached through links, the sessions folder made in the user's
// folder so that a first run's session outlives the home.
TEST_F(RegistrationTest, GeminiHomeCarriesTheUserSettingsWithOursAndLinksTheRest) {
  WriteText(t / "home/.gemini/settings.json",
            R"({"security":{"auth":{"selectedType":"oauth-personal"}},"tools":{"exclude":["web_fetch",7,"replace"]}})");
  WriteText(t / "home/.gemini/oauth_creds.json", "{}");
  WriteText(t / "home/.env", "GEMINI_API_KEY=k\n");
  auto home = GeminiIsolatedHome("/opt/vantrel", {"tool-server"}, env);
  ASSERT_TRUE(home.ok()) << home.error().message();
  EXPECT_EQ(fs::path(home->first).parent_path(), fs::path(env.tmp_dir));
  EXPECT_EQ(Mode(home->first + "/.gemini"), 0700);
  EXPECT_EQ(Mode(home->first + "/.gemini/settings.json"), 0600);
  // It has to be a file of its own: writing through a link would change the user's settings.
  EXPECT_FALSE(fs::is_symlink(home->first + "/.gemini/settings.json"));
  base::Json s = ReadJson(home->first + "/.gemini/settings.json");
  EXPECT_EQ(s["security"]["auth"]["selectedType"], "oauth-personal");
  // The user's texts come first, the number 7 is dropped, and the three names of ours follow.
  // Nothing is merged, so "replace", present in both lists, appears twice.
  EXPECT_EQ(s["tools"]["exclude"], base::Json({"web_fetch", "replace", "write_file", "replace", "run_shell_command"}));
  EXPECT_EQ(s["mcpServers"]["marrowbay"]["command"], "/opt/vantrel");
  EXPECT_EQ(s["mcpServers"]["marrowbay"]["trust"], true);
  EXPECT_EQ(s.begin().key(), "mcpServers") << "members in byte order";
  // The test never wrote tmp: it is made in the user's folder, and the home then links to it like
  // any other entry.
  for (const char* linked : {"/.gemini/oauth_creds.json", "/.gemini/tmp", "/.env"}) {
    EXPECT_TRUE(fs::is_symlink(home->first + linked)) << linked;
  }
  EXPECT_TRUE(fs::is_directory(t / "home/.gemini/tmp"));
  EXPECT_EQ(ReadText(t / "home/.gemini/settings.json").find("marrowbay"), std::string::npos) << "the user's file is untouched";
  home->second();
  EXPECT_FALSE(fs::exists(home->first));
  EXPECT_TRUE(fs::exists(t / "home/.gemini/oauth_creds.json")) << "the clean-up removes links, not their targets";

  // GEMINI_CLI_HOME of the executor names the user's home; one without a
  // .gemini folder gives settings with our server alone.
  vars["GEMINI_CLI_HOME"] = t / "other";
  auto bare = GeminiIsolatedHome("/opt/vantrel", {"tool-server"}, env);
  ASSERT_TRUE(bare.ok());
  base::Json b = ReadJson(bare->first + "/.gemini/settings.json");
  // The settings written under t/home no longer count, as the variable now names another home; for
  // the same reason the .env there is not linked.
  EXPECT_EQ(b["mcpServers"].size(), 1u);
  EXPECT_FALSE(fs::exists(bare->first + "/.env"));
  EXPECT_TRUE(fs::is_directory(t / "other/.gemini/tmp"));
  bare->second();
}

TEST_F(RegistrationTest, KimiHomeLinksTheUserHomeButOwnsMcpJson) {
  WriteText(t / "home/.kimi-code/sessions/a.json", "{}");
  WriteText(t / "home/.kimi-code/mcp.json", R"({"mcpServers":{"mine":{"command":"m"}},"other":true})");
  auto home = KimiIsolatedHome("/opt/vantrel", {"tool-server"}, env);
  ASSERT_TRUE(home.ok());
  // The folder is linked as a whole, so sessions written during a run land in the user's own home.
  EXPECT_TRUE(fs::is_symlink(home->first + "/sessions"));
  EXPECT_FALSE(fs::is_symlink(home->first + "/mcp.json"));
  base::Json m = ReadJson(home->first + "/mcp.json");
  // Members the helper has no use for must pass through unchanged, as must the user's own servers
  // next to ours.
  EXPECT_EQ(m["other"], true);
  EXPECT_EQ(m["mcpServers"]["mine"]["command"], "m");
  EXPECT_EQ(m["mcpServers"]["marrowbay"]["command"], "/opt/vantrel");
  home->second();
  EXPECT_FALSE(fs::exists(home->first));
  EXPECT_TRUE(fs::exists(t / "home/.kimi-code/sessions/a.json")) << "the links go, not what they point at";
}

TEST_F(RegistrationTest, OpenCodeInlineConfiguration) {
  // The adjacent literals join into one text without breaks. It is compared byte for byte, so
  // member order and the lack of spaces are part of the expectation.
  EXPECT_EQ(OpenCodeConfigContent("/opt/vantrel", {"tool-server", "--task", "t"}),
            R"({"mcp":{"marrowbay":{"command":["/opt/vantrel","tool-server","--task","t"],"enabled":true,"timeout":60000,)"
            R"("type":"local"}},)"
            R"("permission":{"*":"allow","bash":"deny","edit":"deny","read":"deny","write":"deny"}})");
}

TEST_F(RegistrationTest, WhichKindsCarryTheChannel) {
  // ToolChannelSupported takes no environment, so the fixture's is installed for the host. The
  // checks up to the reset are EXPECTs, which carry on after a failure; an ASSERT could return
  // early and leave this environment set for later tests.
  SetRegistrationEnvForTest(env);
  for (const char* kind : {"claude", "codex", "gemini", "qwen", "kimi", "opencode", "mimo", "codebuddy"}) {
    EXPECT_TRUE(ToolChannelSupported(kind)) << kind;
  }
  for (const char* kind : {"pi", "ohmypi", "acp", "mcp", "nonesuch", ""}) EXPECT_FALSE(ToolChannelSupported(kind)) << kind;
  EXPECT_TRUE(fs::is_empty(env.tmp_dir)) << "asking makes nothing on disk";
  EXPECT_EQ(ToolChannelWithheldReason("claude"), "");
  SetRegistrationEnvForTest(std::nullopt);

  // Exec alone needs no channel, and write needs it even behind a boundary. Read needs it only
  // without one. The last case shows that the stored value decides: a tier listed as false is not
  // granted.
  struct Case {
    GrantedTiers granted;
    bool boundary;
    bool needs;
  } cases[] = {
      {{{"exec", true}}, false, false}, {{{"write", true}}, true, true},   {{{"read", true}}, false, true},
      {{{"read", true}}, true, false},  {{{"read", false}}, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(TaskNeedsToolChannelWith(c.granted, c.boundary), c.needs);
}

// A permission rule may name any native tool the policy switches off for
// some role, also those no Runtime's exclusion row names (LSP, DesignSync).
TEST_F(RegistrationTest, ContractVocabularyHoldsTheDeniedNativeTools) {
  // Without extra names LSP is absent, which shows that the checks below pass because of the union
  // handed in.
  EXPECT_EQ(runtimes::ContractToolVocabulary({}).count("LSP"), 0u);
  const auto vocabulary = runtimes::ContractToolVocabulary(DeniedNativeToolsUnion());
  for (const auto& tool : DeniedNativeToolsUnion()) EXPECT_EQ(vocabulary.count(tool), 1u) << tool;
  EXPECT_EQ(vocabulary.count("DesignSync"), 1u);
}

TEST_F(RegistrationTest, LastingRegistrationWithoutAProgramToForwardTo) {
  std::ostringstream out;
  // The pair is the program, empty here, and the reason there is none; that reason must reappear
  // at the end of the printed line.
  EnsurePersistentMCPRegistrations(out, [] { return std::pair<std::string, std::string>{"", "测试构建"}; });
  // Only agy keeps a lasting registration.
  EXPECT_EQ(out.str(), "  ⚠️ 没给 agy 补内建工具注册：测试构建\n");
}

}  // namespace
}  // namespace toolchannel
