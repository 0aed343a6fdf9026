/*
 * Checks the splitting and joining of paths against tables of inputs and wanted results, one loop
 * to a table, so a new case is one more row.
 */
#include "base/path_text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PathText, BaseAndDirNameSplitAtTheLastSeparator) {
  struct Case {
    std::string_view path, separators, base, dir;
  };
  // A separator at the end counts as the last one: "a/b/" splits at index 3, which leaves an empty
  // base and "a/b" as the folder.
  const Case cases[] = {
      {"a/b/c", "/", "c", "a/b"},
      {"/c", "/", "c", "/"},
      {"c", "/", "c", "."},
      {"", "/", "", "."},
      {"a/b/", "/", "", "a/b"},
      {"/", "/", "", "/"},
      // A backslash is a separator only when the caller names it.
      {"C:\\x\\y.exe", "/", "C:\\x\\y.exe", "."},
      {"C:\\x\\y.exe", "/\\", "y.exe", "C:\\x"},
      {"C:\\x/y", "/\\", "y", "C:\\x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BaseName(c.path, c.separators), c.base) << c.path;
    EXPECT_EQ(DirName(c.path, c.separators), c.dir) << c.path;
  }
  // Fails the build, not the run, if BaseName stops working in constant expressions.
  static_assert(BaseName("x/y") == "y");
}

TEST(PathText, JoinPathAddsOneSeparatorWhereNoneIs) {
  struct Case {
    std::string_view dir, name;
    char separator;
    std::string_view want;
  };
  // "/" ends a folder even where the separator is a backslash, so "C:/x/" gets no second one.
  const Case cases[] = {
      {"a", "b", '/', "a/b"},
      {"a/", "b", '/', "a/b"},
      {"", "b", '/', "b"},
      {"/", "b", '/', "/b"},
      {"C:\\x", "b", '\\', "C:\\x\\b"},
      {"C:\\x\\", "b", '\\', "C:\\x\\b"},
      {"C:/x/", "b", '\\', "C:/x/b"},
      // A backslash ends no folder where "/" is the separator.
      {"a\\", "b", '/', "a\\/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinPath(c.dir, c.name, c.separator), c.want) << c.dir << " " << c.name;
}

}  // namespace
}  // namespace base
