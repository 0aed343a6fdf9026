/*
 * Pins the contents of the built-in tables and the behaviour of their lookups. The registry cases
 * cover exact names, runtime rows that stay out of the listed tools, the filing of tools under
 * categories, and chosen rows with their split version flags. The last case covers the runtime
 * install table that feeds those extra rows. Several counts are fixed, so adding a tool, category
 * or runtime kind means changing them here.
 */
#include "provision/registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "provision/runtime_installs.h"

namespace provision {
namespace {

using V = std::vector<std::string>;

TEST(Registry, LookupIsExactAndReachesRuntimeRows) {
  EXPECT_EQ(EnvRegistry().size(), 27u);
  EXPECT_FALSE(LookupEnvEntry("Git"));
  EXPECT_FALSE(LookupEnvEntry(" git"));
  auto git = LookupEnvEntry("git");
  ASSERT_TRUE(git);
  EXPECT_EQ(git->VersionPattern, R"(git version (\d+\.\d+\.\d+))");

  // codebuddy is an npm runtime kind: the lookup finds it through the second table, although the
  // registry map checked below doesn't hold it.
  auto cb = LookupEnvEntry("codebuddy");
  ASSERT_TRUE(cb);
  EXPECT_TRUE(IsRuntimeEnvEntry("codebuddy"));
  EXPECT_EQ(cb->ProbeBinaries, (V{"codebuddy", "cbc"}));
  EXPECT_EQ(cb->Level, kLevelUserspace);
  EXPECT_EQ(cb->DefaultScope, kScopeHost);
  EXPECT_FALSE(LookupEnvEntry("agy")) << "a kind without a package has no tool row";
  EXPECT_FALSE(IsRuntimeEnvEntry("git"));
  EXPECT_EQ(EnvRegistry().count("codebuddy"), 0u);
  for (const auto& [cat, meta] : EnvCategories()) {
    for (const auto& t : ToolsInCategory(cat)) EXPECT_FALSE(IsRuntimeEnvEntry(t));
  }
}

TEST(Registry, Categories) {
  // Expected lists are in byte order, not filing order: docker is filed after nginx yet comes
  // first.
  EXPECT_EQ(ToolsInCategory("B_DEVELOPMENT"),
            (V{"docker", "git", "gradle", "java", "maven", "mysql", "nginx", "node", "npm", "pnpm", "psql"}));
  EXPECT_EQ(ToolsInCategory("E_DATA_ANALYTICS"),
            (V{"mysql", "psql", "py_matplotlib", "py_openpyxl", "py_pandas", "python", "sqlite3"}));
  // A known category with no tools and an unknown one give the same empty list, so the result
  // alone can't tell them apart.
  EXPECT_TRUE(ToolsInCategory("H_DOMAIN").empty());
  EXPECT_TRUE(ToolsInCategory("Z_NOPE").empty());
  EXPECT_EQ(BaseToolchains(), (V{"go", "python"}));
  // Every registry tool is filed, and only registry tools are.
  EXPECT_EQ(ToolCategories().size(), EnvRegistry().size());
  // Equal sizes, plus each filed name being found in the registry, make the two sets of names
  // identical.
  for (const auto& [tool, cats] : ToolCategories()) EXPECT_EQ(EnvRegistry().count(tool), 1u) << tool;

  auto all = AllEnvCategoryMeta();
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all.front().Category, "A_BASE");
  EXPECT_EQ(all.back().Category, "H_DOMAIN");
  // Index 5 is F_MOBILE, counting A_BASE as 0. The rfind at position 0 tests for a prefix, so the
  // long text in the middle needn't be repeated.
  const std::string j = base::WriteJson(EnvCategoryMetaToJson(all[5]));
  EXPECT_EQ(j.rfind(R"({"category":"F_MOBILE","label":"移动端","why":"Android)", 0), 0u) << j;
  EXPECT_NE(j.find(R"(","auto_provision":"on_demand","credential_controlled":false,"registration_triggered":true})"),
            std::string::npos) << j;
  EXPECT_TRUE(all[5].RegistrationTriggered);
  EXPECT_TRUE(all[6].CredentialControlled && all[7].CredentialControlled);
  EXPECT_EQ(all[7].AutoProvision, "never");
}

TEST(Registry, RowsAndVersionArgs) {
  struct Case {
    const char* tool;
    V bins;
    V args;
    const char* level;
  } cases[] = {
      {"kubectl", {"kubectl"}, {"version", "--client"}, kLevelUserspace},
      {"python", {"python3", "python"}, {"--version"}, kLevelUserspace},
      {"imagemagick", {"magick", "convert"}, {"--version"}, kLevelUserspace},
      {"docker", {"docker"}, {"--version"}, kLevelSystem},
      {"ssh", {"ssh"}, {"-V"}, kLevelNone},
      {"maven", {"mvn"}, {"--version"}, kLevelUserspace},
  };
  for (const auto& c : cases) {
    auto e = LookupEnvEntry(c.tool);
    ASSERT_TRUE(e) << c.tool;
    EXPECT_EQ(e->ProbeBinaries, c.bins) << c.tool;
    EXPECT_EQ(VersionArgs(*e), c.args) << c.tool;
    EXPECT_EQ(e->Level, c.level) << c.tool;
  }
  auto pandas = LookupEnvEntry("py_pandas");
  ASSERT_TRUE(pandas && pandas->ModuleProbe);
  EXPECT_EQ(pandas->ModuleProbe->PipPackage, "pandas");
  EXPECT_TRUE(pandas->ProbeBinaries.empty());
  auto mysql = LookupEnvEntry("mysql");
  ASSERT_TRUE(mysql && mysql->DockerProbe);
  EXPECT_TRUE(mysql->DockerProbe->HealthCheck);
  // psql has a container probe too, but without the health requirement that mysql sets.
  EXPECT_FALSE(LookupEnvEntry("psql")->DockerProbe->HealthCheck);
}

TEST(RuntimeInstalls, Table) {
  // Unlike LookupEnvEntry, this lookup accepts padding and capitals: " Claude " finds claude.
  auto claude = RuntimeInstallFor(" Claude ");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->NPMPackage, "@anthropic-ai/claude-code");
  EXPECT_FALSE(RuntimeInstallFor("cursor"));
  auto all = AllRuntimeInstalls();
  ASSERT_EQ(all.size(), 13u);
  EXPECT_EQ(all.front().Kind, "acp");
  EXPECT_EQ(all.back().Kind, "qwen");
  for (const auto& r : all) EXPECT_FALSE(r.Why.empty()) << r.Kind;
  // Eight of the thirteen kinds can be installed automatically. agy and mcp aren't among them,
  // hence the empty action list and empty command below.
  EXPECT_EQ(AutoInstallableRuntimes(), (V{"claude", "codebuddy", "codex", "kimi", "mimo", "opencode", "pi", "qwen"}));
  auto codex = RuntimeInstallFor("codex");
  auto acts = RuntimeInstallActions(*codex);
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].Command, "npm install -g @openai/codex");
  EXPECT_EQ(acts[0].Method, kMethodPackageManager);
  EXPECT_TRUE(acts[0].Network);
  EXPECT_TRUE(RuntimeInstallActions(*RuntimeInstallFor("agy")).empty());
  EXPECT_EQ(RuntimeInstallCommand(*RuntimeInstallFor("mcp")), "");
  EXPECT_NE(RuntimeInstallFor("mcp")->Why.find("MCP 是协议不是二进制"), std::string::npos);
}

}  // namespace
}  // namespace provision
