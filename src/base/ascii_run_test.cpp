#include "base/ascii_run.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// A run ends at the first byte that ends it, wherever that byte falls
// against the 16-byte steps: every fragment is put at every place of a
// printable text, which then goes on or ends right after it.
TEST(AsciiRun, SameAsLookingAtEachByte) {
  const std::vector<std::string> fragments = {
      "\x1f", "\x7f", "\x80", "\xff", std::string(1, '\0'), "\t", "\n", "\xe6\xb5\x8b",
      " ",    "  ",   " \x01", " \x80", "a b",               "~ ~", "x  y",
  };
  for (const auto& fragment : fragments) {
    for (std::size_t at = 0; at <= 40; ++at) {
      for (std::size_t after : {0, 1, 2, 17}) {
        const std::string text = std::string(at, 'w') + fragment + std::string(after, '!');
        for (std::size_t from : {std::size_t{0}, std::size_t{1}, at}) {
          for (std::size_t limit : {text.size(), at + 1, at + 16, std::string::npos}) {
            EXPECT_EQ(PrintableAsciiEnd(text, from, limit), ascii_run::PrintableEndPlain(text, from, limit))
                << fragment << " at " << at << " after " << after << " from " << from << " limit " << limit;
            EXPECT_EQ(SingleSpacedAsciiEnd(text, from, limit), ascii_run::SingleSpacedEndPlain(text, from, limit))
                << fragment << " at " << at << " after " << after << " from " << from << " limit " << limit;
          }
        }
      }
    }
  }
}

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
      {std::string(31, 'a') + "  b", 34, 31},  // the pair straddles a 16-byte step
      {std::string(15, 'a') + " b", 17, 17},   // the blank is the last byte of a step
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
