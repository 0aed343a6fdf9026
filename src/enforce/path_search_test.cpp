/*
 * Checks the search rules for Linux and Windows side by side by passing the system as an argument.
 * The parsing tests work on plain strings, while the lookup tests create small files in a
 * temporary folder and expect exact paths back.
 */
#include "enforce/path_search.h"

#include <gtest/gtest.h>

#include "enforce/enforce_test_util.h"

namespace enforce {
namespace {

using platform::Os;
using testing::TempDir;
using testing::WriteText;

TEST(PathSearch, ParsePathExtTable) {
  EXPECT_EQ(ParsePathExt(".EXE; com ;"), (std::vector<std::string>{".exe", ".com"}));
  EXPECT_EQ(ParsePathExt(""), (std::vector<std::string>{".com", ".exe", ".bat", ".cmd"}));
  // Three blank parts are all dropped, which leads to the same defaults as an empty value.
  EXPECT_EQ(ParsePathExt(" ; ;"), (std::vector<std::string>{".com", ".exe", ".bat", ".cmd"}));
  EXPECT_TRUE(ExecPathExts(Os::kLinux, ".EXE").empty()) << "elsewhere the execute bit decides";
  EXPECT_TRUE(HasExt("git.CMD", {".cmd"}));
  EXPECT_FALSE(HasExt("a.d/git", {".d"}));
  EXPECT_FALSE(HasExt("git", {".exe"}));
}

TEST(PathSearch, SplitsAsTheSystemDoes) {
  EXPECT_EQ(SplitPathList("/a::/b", Os::kLinux), (std::vector<std::string>{"/a", "", "/b"}));
  EXPECT_EQ(SplitPathList("/a;b:/c", Os::kLinux), (std::vector<std::string>{"/a;b", "/c"}));
  EXPECT_EQ(SplitPathList(R"(C:\x;"C:\a;b";D:\y)", Os::kWindows),
            (std::vector<std::string>{R"(C:\x)", R"(C:\a;b)", R"(D:\y)"}));
  // Cleaning removes the trailing separator and folding evens out the case; both are needed for
  // this match.
  EXPECT_TRUE(SamePathDir(R"(C:\Tools\)", R"(c:\tools)", true, Os::kWindows));
  EXPECT_FALSE(SamePathDir("/Tools", "/tools", false, Os::kLinux));
  EXPECT_FALSE(SamePathDir("", "", false, Os::kLinux));
}

TEST(PathSearch, SkipsTheExcludedFolderAndNeedsTheExecuteBit) {
  TempDir t;
  WriteText(t / "shims/git", "", 0755);
  WriteText(t / "plain/git", "", 0644);  // no execute bit: not a program
  WriteText(t / "real/git", "", 0755);
  // Each entry but the last is passed over for its own reason: excluded folder, no execute bit,
  // empty entry. The exclusion is given with a trailing slash, so it matches only after cleaning.
  std::string list = t / "shims" + ":" + t / "plain" + "::" + t / "real";
  auto found = LookPathExcluding("git", list, t / "shims/", Os::kLinux);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, t / "real/git");
  auto none = LookPathExcluding("nope", list, "", Os::kLinux);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "nope: executable file not found in PATH");
  EXPECT_EQ(*LookPathExcluding("./rel/x", list, "", Os::kLinux), "./rel/x") << "a name with a folder is kept";
}

TEST(PathSearch, WindowsRulesFindGitCmdThroughDefaultExtensions) {
  TempDir t;
  // Mode 0644 is enough, because with extensions given the execute bit is not asked for.
  WriteText(t / "bin/git.cmd", "", 0644);
  auto found = LookPathIn("git", {t / "bin"}, "", true, ParsePathExt(""), Os::kWindows);
  ASSERT_TRUE(found.ok());
  // The folder is written with "/", and that separator is kept although the rules are those of
  // Windows.
  EXPECT_EQ(*found, t / "bin/git.cmd");
  // Neither "git.exe.cmd" nor the existing "git.cmd" is considered.
  EXPECT_FALSE(LookPathIn("git.exe", {t / "bin"}, "", true, ParsePathExt(""), Os::kWindows).ok())
      << "a name that already has an extension is tried alone";
}

TEST(PathSearch, SameExecutableFileFollowsHardLinks) {
  TempDir t;
  WriteText(t / "a", "x", 0755);
  // The hard link gives one file a second name. File c has the same contents but is a file of its
  // own, so contents do not decide.
  ASSERT_EQ(::link((t / "a").c_str(), (t / "b").c_str()), 0);
  WriteText(t / "c", "x", 0755);
  EXPECT_TRUE(SameExecutableFile(t / "a", t / "b"));
  EXPECT_FALSE(SameExecutableFile(t / "a", t / "c"));
  EXPECT_FALSE(SameExecutableFile(t / "a", t / "missing"));
}

}  // namespace
}  // namespace enforce
