/*
 * Pins the lexical path rules with tables of literal cases, then checks the same spellings through
 * a workspace scope. The first two tests call the path functions directly, and their relative
 * cases depend only on the base written in the row. The last one goes through a Windows Scope and
 * CanonicalPathIn.
 */
#include "vocab/win_path.h"

#include <gtest/gtest.h>

#include "vocab/scope.h"

namespace vocab {
namespace {

// Two rows look alike but part in TrimElement: ".. " loses its blank, becomes ".." and takes "ws"
// away, while "..." is dots alone, is neither "." nor "..", and stays as a name.
TEST(WinPath, FullPathAgainstAFolder) {
  struct Case {
    const char* path;
    const char* base;
    const char* want;
  } cases[] = {
      {"C:\\ws\\a\\..\\b", "", "C:\\ws\\b"},
      {"C:/ws/./a/", "", "C:\\ws\\a"},
      {"c:\\..\\..\\x", "", "c:\\x"},  // ".." stops at the root
      {"build\\out", "C:\\ws", "C:\\ws\\build\\out"},
      {"..\\..\\..\\x", "C:\\ws\\app", "C:\\x"},
      {"\\x\\y", "D:\\ws", "D:\\x\\y"},            // root-relative: the base's drive
      {"/x", "\\\\srv\\share\\ws", "\\\\srv\\share\\x"},
      {"C:x", "c:\\ws", "c:\\ws\\x"},              // drive-relative on the base's drive
      {"D:x", "C:\\ws", "D:x"},                    // another drive's folder is not known
      {"C:", "D:\\ws", "C:"},
      {"x", "", "x"},                              // no base: stays relative
      {"\\x", "", "\\x"},
      {"\\\\srv\\share\\a\\..\\..\\b", "", "\\\\srv\\share\\b"},
      {"\\\\?\\C:\\ws\\a", "", "C:\\ws\\a"},
      {"\\\\?\\UNC\\srv\\share\\a", "", "\\\\srv\\share\\a"},
      {"C:\\ws\\build. \\a.txt.", "", "C:\\ws\\build\\a.txt"},
      {"C:\\ws\\.. \\x", "", "C:\\x"},
      {"C:\\ws\\...", "", "C:\\ws\\..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WinFullPath(c.path, c.base), c.want) << c.path << " from " << c.base;
  }
  EXPECT_EQ(WinRootLength("C:\\ws"), 3u);
  // The closing backslash belongs to the root: 2 + 3 + 1 + 5 + 1 = 12 characters.
  EXPECT_EQ(WinRootLength("\\\\srv\\share\\ws"), std::string("\\\\srv\\share\\").size());
  EXPECT_EQ(WinRootLength("C:ws"), 0u);
}

// The root gets a closing backslash before the prefix test, so "c:\ws\" does not begin "c:\ws2\a".
// "C:\" already ends in one and gets no second.
TEST(WinPath, UnderComparesWholeElementsWithoutCase) {
  struct Case {
    const char* root;
    const char* path;
    bool under;
  } cases[] = {
      {"C:\\ws", "C:\\ws", true},
      {"C:\\ws", "c:/WS/src/a.c", true},
      {"C:\\ws", "C:\\ws2", false},
      {"C:\\ws", "C:\\ws2\\a", false},
      {"C:\\ws\\", "C:\\ws\\a", true},
      {"C:\\ws", "C:\\ws\\..\\other", false},
      {"C:\\ws", "D:\\ws\\a", false},
      {"C:\\", "C:\\anything", true},
      {"C:\\Users\\Ärger", "c:\\users\\ärger\\x", true},
      {"\\\\srv\\share", "\\\\SRV\\Share\\x", true},
      {"\\\\srv\\share", "\\\\srv\\share2\\x", false},
      {"C:\\ws", "C:x", false},
      {"C:\\ws", "\\ws\\x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WinPathUnder(c.root, c.path), c.under) << c.root << " / " << c.path;
  }
}

// The workspace check of the command decision under the Windows rules, where
// the workspace's own path is written with another case or separator.
TEST(WinPath, ScopeHoldsItsOwnSpellings) {
  Scope scope = NewScope("C:\\Users\\ana\\proj\\app", "t1", platform::Os::kWindows);
  EXPECT_EQ(scope.root, "C:\\Users\\ana\\proj\\app");
  EXPECT_TRUE(scope.Contains("c:/users/ANA/proj/app/src/main.c"));
  EXPECT_FALSE(scope.Contains("C:\\Users\\ana\\proj\\app2\\x"));
  // The working folder of drive D is not known, so the path must count as outside.
  EXPECT_FALSE(scope.Contains("D:build"));
  EXPECT_EQ(CanonicalPathIn("\\x", scope.root, platform::Os::kWindows), "C:\\x");
  EXPECT_EQ(CanonicalPathIn("C:src", scope.root, platform::Os::kWindows), "C:\\Users\\ana\\proj\\app\\src");
}

}  // namespace
}  // namespace vocab
