#include "enforce/auth_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace enforce {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Described(const std::vector<RuntimeAuthPath>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Path + (r.AtomicWrite ? " atomic" : "") + (r.IsDir ? " dir" : " file"));
  return out;
}

TEST(AuthPathsTest, Tables) {
  using platform::Os;
  EXPECT_EQ(Described(RuntimeOwnAuthPathSpecs("claude", R"(C:\Users\a)", Os::kWindows)),
            (std::vector<std::string>{R"(C:\Users\a\.claude\.credentials.json atomic file)",
                                      R"(C:\Users\a\.claude\.claude.json atomic file)", R"(C:\Users\a\.claude.json file)"}));
  auto agy = RuntimeOwnAuthPathSpecs("agy", "/home/a/", Os::kLinux);
  ASSERT_EQ(agy.size(), 3u);
  EXPECT_EQ(agy[0].Path, "/home/a/.gemini");
  EXPECT_EQ(RuntimeOwnAuthPathSpecs(" Codex ", "/home/a", Os::kLinux).at(0).Path, "/home/a/.codex/auth.json");
  EXPECT_EQ(RuntimeOwnAuthPathSpecs("mimo", "/home/a", Os::kLinux).size(), 4u);
  EXPECT_TRUE(RuntimeOwnAuthPathSpecs("acp", "/home/a", Os::kLinux).empty());
  for (const char* kind : {"claude", "codex", "gemini", "qwen", "agy", "kimi", "mimo", "codebuddy", "opencode", "pi", "ohmypi"}) {
    EXPECT_TRUE(RuntimeOwnAuthPathSpecs(kind, "  ", Os::kLinux).empty()) << kind;
    EXPECT_FALSE(RuntimeOwnAuthPathSpecs(kind, "/h", Os::kLinux).empty()) << kind;
  }
  EXPECT_TRUE(RuntimeForeignAuthReadSpecs("claude", "/home/a", Os::kLinux).empty());
  auto foreign = RuntimeForeignAuthReadSpecs("MIMO", "/home/a", Os::kLinux);
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(foreign[0].Path, "/home/a/.claude.json");
  EXPECT_EQ(foreign[0].Owner, "claude");
  EXPECT_TRUE(ForeignAuthReadPaths({}).empty());
  EXPECT_EQ(ForeignAuthReadPaths({{" /x/y/ ", false, "claude", ""}, {"  ", false, "", ""}}), (std::set<std::string>{"/x/y"}));
}

// A moved Claude Code folder: the global file beside it is the resolved
// folder's name followed by ".json".
TEST(AuthPathsTest, ResolvedClaudeFolder) {
  char tmpl[] = "/tmp/vt-authpaths-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = fs::canonical(tmpl).string();
  fs::create_directories(root + "/home");
  fs::create_directories(root + "/elsewhere/claude-data");
  fs::create_directory_symlink(root + "/elsewhere/claude-data", root + "/home/.claude");
  auto rows = RuntimeOwnAuthPathSpecs("claude", root + "/home", platform::Os::kLinux);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].Path, root + "/elsewhere/claude-data.json");
  EXPECT_EQ(RuntimeForeignAuthReadSpecs("mimo", root + "/home", platform::Os::kLinux)[0].Path,
            root + "/elsewhere/claude-data.json");
  EXPECT_EQ(RealPath(""), "");
  EXPECT_EQ(RealPath(root + "/missing"), root + "/missing");
  fs::remove_all(root);
}

}  // namespace
}  // namespace enforce
