/*
 * Checks command classification against a tab-separated corpus and small tables of expected
 * results, then checks program-path recognition on a throwaway folder tree. The corpus runs with
 * an empty environment, while the ProgramPaths fixture builds one with a workspace root and a
 * single search folder, so that one program name can get different classes by where its file lies.
 * The path-cleaning tables pass the operating system as a value, so Windows spellings can be
 * checked on another host.
 */
#include "vocab/command_class.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vocab/escalation.h"
#include "platform/file.h"

namespace vocab {
namespace {

namespace fs = std::filesystem;

std::string CorpusPath() {
  return std::string(VT_SOURCE_TREE) + "/src/vocab/testdata/command_corpus.tsv";
}

TEST(ClassifyCommand, Corpus) {
  std::ifstream in(CorpusPath());
  ASSERT_TRUE(in) << CorpusPath();
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The first tab ends the expected class; later tabs stay part of the command. A row without a
    // tab stops the whole test instead of being skipped.
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::string want = line.substr(0, tab), cmd = line.substr(tab + 1);
    EXPECT_EQ(ClassifyCommand(cmd).str(), want) << "command: [" << cmd << "]";
    ++n;
  }
  // Keeps the test from passing on an emptied or mostly commented-out corpus: at least 101 rows
  // must have been compared.
  EXPECT_GT(n, 100);
}

TEST(ClassifyCommand, Helpers) {
  // "-c" takes the next word as its value, so "-c a=b" and "-c x" go in pairs. "-1" stands after
  // the subcommand and stays.
  EXPECT_EQ(StripGitGlobalFlags("git -c a=b -c x --no-pager log -1"), "git log -1");
  EXPECT_EQ(StripGitGlobalFlags("git --version"), "");
  EXPECT_EQ(StripGitGlobalFlags("gitk log"), "");
  EXPECT_TRUE(RmIsRecursive("rm -v -R x"));
  EXPECT_TRUE(RmIsRecursive("ls && /bin/rm --force --recursive x"));
  EXPECT_FALSE(RmIsRecursive("rm --force x -r"));
  EXPECT_FALSE(RmIsRecursive("rm x -r"));
}

TEST(DevActionEscalated, Forms) {
  struct Row {
    const char* text;
    const char* cls;  // "" = no escalation
  } rows[] = {
      {"npm login", "destructive"},
      {"gh auth login", "destructive"},
      {"gh auth status", "read_only"},
      {"npm token list", "read_only"},
      {"npm login --help", "read_only"},
      {"gh auth token", "credential_access"},
      {"gcloud auth print-access-token", "credential_access"},
      {"mytool login", "credential_access"},
      {"grep login app.log", ""},
      {"npm publish", "network_access"},
      {"git deploy", "network_access"},
      {"mytool publish", ""},
      {"make install", "sysops"},
      {"cmake --build . --target install", "sysops"},
      {"make test", ""},
      {"cmake --build .", ""},
      {"npm --registry=x login", "destructive"},
      {"npm", ""},
  };
  for (const auto& r : rows) {
    Escalation e = DevActionEscalated(r.text);
    EXPECT_EQ(e.escalated ? e.command_class.str() : "", r.cls) << r.text;
  }
  EXPECT_TRUE(MatchOwnershipChange("chmod 0777 x"));
  EXPECT_TRUE(MatchOwnershipChange("chown bob x"));
  EXPECT_FALSE(MatchOwnershipChange("chmod 755 x"));
  // "17777" contains 777 but must not match, whereas the leading zero of "0777" above is accepted.
  EXPECT_FALSE(MatchOwnershipChange("chmod 17777 x"));
}

// Program paths: only the system's own program keeps its name's class.
class ProgramPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::MakeTempDir("/tmp", "vt_cls_");
    ASSERT_TRUE(made.ok()) << made.error().message();
    root_ = *made;
    fs::create_directories(root_ / "ws/tools");
    fs::create_directories(root_ / "bin");
    // Two files are called cat, one in the workspace and one in the search folder, so a result
    // that depends on the place shows up against one that depends on the name. Mode 0755 makes
    // them executable.
    for (auto p : {root_ / "ws/cat", root_ / "ws/tools/ls", root_ / "bin/cat"}) {
      std::ofstream(p) << "#!/bin/sh\n";
      fs::permissions(p, static_cast<fs::perms>(0755));
    }
    env_.workspace_root = (root_ / "ws").string();
    // With this single search folder a bare "cat" resolves to the fixture's copy and not to the
    // host's own.
    env_.search_dirs = {(root_ / "bin").string()};
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  CommandEnv env_;
};

TEST_F(ProgramPaths, WorkspaceAndForeignProgramsAreAtLeastExec) {
  std::string sys_cat = (root_ / "bin/cat").string();
  std::string ws_cat = (root_ / "ws/cat").string();
  EXPECT_EQ(ClassifyCommandIn(sys_cat + " notes.txt", env_).str(), "read_only");
  EXPECT_EQ(ClassifyCommandIn("cat notes.txt", env_).str(), "read_only");
  EXPECT_EQ(ClassifyCommandIn(ws_cat + " notes.txt", env_).str(), "unknown");
  EXPECT_EQ(ClassifyCommandIn("./cat notes.txt", env_).str(), "unknown");
  EXPECT_EQ(ClassifyCommandIn("tools/ls", env_).str(), "unknown");
  EXPECT_EQ(ClassifyCommandIn("/usr/local/other/cat x", env_).str(), "unknown");
  // A recognised path is reduced to its name for the rule table.
  EXPECT_EQ(env_.NormalizeCommandPaths("bash ./tools/ls --fast"), "bash ls --fast");
  // No file exists at this path, so the text stays as it is, unlike "./tools/ls" above.
  EXPECT_EQ(env_.NormalizeCommandPaths("bash ./missing.sh"), "bash ./missing.sh");
  EXPECT_EQ(env_.LookPath("cat"), sys_cat);
  EXPECT_EQ(env_.LookPath("a/cat"), "");
  EXPECT_EQ(env_.LookPath(""), "");
  EXPECT_EQ(env_.RecognizedCommandBase(sys_cat), "cat");
  EXPECT_EQ(env_.RecognizedCommandBase("/nowhere/cat"), "");
}

TEST(CommandEnv, WindowsPathRules) {
  CommandEnv e;
  e.os = platform::Os::kWindows;
  e.workspace_root = "C:/Work/App/";
  e.extra_roots = {"c:\\work\\app", "  "};
  // "c:\\work\\app" is the root again in other case and separators, and the second entry is blank.
  // Both drop out, and the first spelling is kept without its trailing separator.
  auto roots = e.WorkspaceRoots();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0], "C:\\Work\\App");
  EXPECT_EQ(CleanPath("a//b/./c/../d/", platform::Os::kLinux), "a/b/d");
  EXPECT_EQ(CleanPath("/../x", platform::Os::kLinux), "/x");
  EXPECT_FALSE(e.IsSystemProgramWord("C:\\Work\\App\\tool.exe"));
  EXPECT_TRUE(e.IsSystemProgramWord("git"));
}

// The edge cases are "a/..", which leaves ".", "/..", which stops at the root, and "../a", whose
// leading ".." has nothing to remove. ".b" and "..c" are ordinary names.
TEST(CommandEnv, CleanPathKeepsCleanPathsAndCleansTheRest) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},           {"/a/b", "/a/b"},  {"a/b", "a/b"},       {"a", "a"},           {"/a/b/", "/a/b"},
      {"//a", "/a"},        {"/a/./b", "/a/b"}, {"/a/../b", "/b"},   {"a/..", "."},        {"..", ".."},
      {"../a", "../a"},     {".", "."},        {"", "."},            {"/..", "/"},         {"/a/b/.", "/a/b"},
      {"/a/.b/..c", "/a/.b/..c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in, platform::Os::kLinux), c.want) << c.in;
  EXPECT_EQ(CleanPath("C:/a/./b", platform::Os::kWindows), "C:\\a\\b");
}

}  // namespace
}  // namespace vocab
