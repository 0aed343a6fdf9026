#include "base/ascii_run.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(AsciiRun, WhereRunsEnd) {
  const struct {
    std::string text;
    std::size_t printable, single_spaced;
  } cases[] = {
      {"", 0, 0},
      {"plain words here", 16, 16},
      {"trailing ", 9, 8},             // a blank at the end ends the single-spaced run
      {"two  blanks", 11, 3},
      {"tab\tafter", 3, 3},
      {"del\x7f", 3, 3},
      {"blank then \xe6\xb5\x8b", 11, 10},
      {std::string(40, 'a') + " " + std::string(40, 'b') + "\x01", 81, 81},
      {std::string(31, 'a') + "  b", 34, 31},
      {std::string(15, 'a') + " b", 17, 17},
      {"a \x80", 2, 1},  // a blank before a byte that is not printable ASCII ends the single-spaced run
      {"x\n", 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrintableAsciiEnd(c.text, 0, c.text.size()), c.printable) << c.text;
    EXPECT_EQ(SingleSpacedAsciiEnd(c.text, 0, c.text.size()), c.single_spaced) << c.text;
  }
  // Never past the limit, never before the start.
  EXPECT_EQ(PrintableAsciiEnd(std::string(100, 'a'), 10, 37), 37u);
  EXPECT_EQ(SingleSpacedAsciiEnd(std::string(100, 'a'), 50, 20), 50u);
}

}  // namespace
}  // namespace base
