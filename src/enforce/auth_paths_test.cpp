/*
 * Checks the login path tables for chosen systems and homes, then link resolution on real folders
 * under /tmp. The table test uses homes that need not exist and leans on RealPath handing back
 * what it cannot resolve. The other tests build a small tree with links, compare the answers and
 * remove the tree again.
 */
#include "enforce/auth_paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace enforce {
namespace {

namespace fs = std::filesystem;

// Puts path and flags into one string per row, such as "/h/.pi atomic dir", so that one comparison
// covers order, paths and flags.
std::vector<std::string> Described(const std::vector<RuntimeAuthPath>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Path + (r.AtomicWrite ? " atomic" : "") + (r.IsDir ? " dir" : " file"));
  return out;
}

TEST(AuthPathsTest, Tables) {
  using platform::Os;
  // The system is an argument, so the Windows form is checked on another host too. The last row
  // lacks "atomic", being read-only after a move.
  EXPECT_EQ(Described(RuntimeOwnAuthPathSpecs("claude", R"(C:\Users\a)", Os::kWindows)),
            (std::vector<std::string>{R"(C:\Users\a\.claude\.credentials.json atomic file)",
                                      R"(C:\Users\a\.claude\.claude.json atomic file)", R"(C:\Users\a\.claude.json file)"}));
  auto agy = RuntimeOwnAuthPathSpecs("agy", "/home/a/", Os::kLinux);
  ASSERT_EQ(agy.size(), 3u);
  EXPECT_EQ(agy[0].Path, "/home/a/.gemini");
  EXPECT_EQ(RuntimeOwnAuthPathSpecs(" Codex ", "/home/a", Os::kLinux).at(0).Path, "/home/a/.codex/auth.json");
  EXPECT_EQ(RuntimeOwnAuthPathSpecs("mimo", "/home/a", Os::kLinux).size(), 4u);
  // A kind without rows gives an empty list, not an error.
  EXPECT_TRUE(RuntimeOwnAuthPathSpecs("acp", "/home/a", Os::kLinux).empty());
  for (const char* kind : {"claude", "codex", "gemini", "qwen", "agy", "kimi", "mimo", "codebuddy", "opencode", "pi", "ohmypi"}) {
    EXPECT_TRUE(RuntimeOwnAuthPathSpecs(kind, "  ", Os::kLinux).empty()) << kind;
    // Shows that each of these kinds does have rows, so the empty answer above comes from the
    // blank home.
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
  // mkdtemp writes the final name into this buffer, so it has to be a writable array.
  char tmpl[] = "/tmp/vt-authpaths-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // /tmp can itself be a link, as on macOS. Expected paths built on the unresolved name would then
  // not match.
  const std::string root = fs::canonical(tmpl).string();
  fs::create_directories(root + "/home");
  fs::create_directories(root + "/elsewhere/claude-data");
  fs::create_directory_symlink(root + "/elsewhere/claude-data", root + "/home/.claude");
  auto rows = RuntimeOwnAuthPathSpecs("claude", root + "/home", platform::Os::kLinux);
  ASSERT_EQ(rows.size(), 3u);
  // The name follows the link's target, "claude-data", and not the link ".claude".
  EXPECT_EQ(rows[2].Path, root + "/elsewhere/claude-data.json");
  EXPECT_EQ(RuntimeForeignAuthReadSpecs("mimo", root + "/home", platform::Os::kLinux)[0].Path,
            root + "/elsewhere/claude-data.json");
  EXPECT_EQ(RealPath(""), "");
  EXPECT_EQ(RealPath(root + "/missing"), root + "/missing");
  fs::remove_all(root);
}

// RealPath answers what the standard library's canonical form answers, and
// the path as written where that fails: links, dots, doubled and trailing
// separators, missing and dangling paths, a file followed by a separator.
TEST(AuthPathsTest, RealPathIsTheCanonicalFormOrThePathItself) {
  char tmpl[] = "/tmp/vt-authpaths-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = fs::canonical(tmpl).string();
  fs::create_directories(root + "/real/sub");
  { std::FILE* f = std::fopen((root + "/real/file").c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  fs::create_directory_symlink(root + "/real", root + "/link");
  fs::create_symlink(root + "/nowhere", root + "/dangling");
  // Only the folders, the file and the two links made above exist; the other names test the
  // fallback.
  const std::vector<std::string> cases = {
      root + "/link", root + "/link/", root + "/link/sub/../file", root + "//real///sub", root + "/real/./sub/..",
      root + "/dangling", root + "/missing/..", root + "/real/file/", root + "/real/file/.", root + "/missing",
      "/", "///", root + "/link/missing"};
  for (const std::string& c : cases) {
    std::error_code ec;
    // The expected value comes from the library and is not spelled out, so the check follows the
    // rules of the system it runs on.
    const fs::path canon = fs::canonical(c, ec);
    EXPECT_EQ(RealPath(c), ec ? c : canon.string()) << c;
  }
  // Written out by hand because the loop compares two lookups, which could both fail and still
  // agree.
  EXPECT_EQ(RealPath(root + "/link/sub"), root + "/real/sub");
  EXPECT_EQ(RealPath(root + "/dangling"), root + "/dangling");
  fs::remove_all(root);
}

}  // namespace
}  // namespace enforce
