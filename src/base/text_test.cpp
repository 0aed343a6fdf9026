/*
 * Pins down Trim, which takes the six ASCII space characters off the two ends and nothing else,
 * and AsciiLower, which changes A to Z and passes other bytes through.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Text, TrimTakesAsciiSpaceOnlyAtTheEnds) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\r\nline\r\n", "line"},
      {"\vx\f", "x"},
      {"a", "a"},
      // No-break space and ideographic space are not ASCII: kept.
      {"\xc2\xa0x\xe3\x80\x80", "\xc2\xa0x\xe3\x80\x80"},
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(Trim(c.in), c.want) << "[" << c.in << "]";
  // Compiles only while Trim can run in a constant expression.
  static_assert(Trim("  k ") == "k");
}

TEST(Text, AsciiLowerLeavesOtherBytesAlone) {
  EXPECT_EQ(AsciiLower("MarrowBay-Ä-@[Z]"), "marrowbay-Ä-@[z]");
  EXPECT_EQ(AsciiLower(""), "");
}

}  // namespace
}  // namespace base
