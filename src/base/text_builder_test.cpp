#include "base/text_builder.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

// Appends pieces of growing size (a few bytes up to past a megabyte) both
// through the builder and to a plain string; the texts must be the same at
// every expected size, whether it is too small, right or far too large.
TEST(TextBuilder, SameTextAsPlainAppends) {
  const std::size_t total = (std::size_t{3} << 20) + 12345;
  for (std::size_t expected : {std::size_t{0}, std::size_t{1000}, std::size_t{1} << 20, total, total * 4}) {
    SCOPED_TRACE(expected);
    std::string want = "head:";
    std::string got = "head:";
    TextBuilder b(got, expected);
    std::size_t piece = 1;
    for (char c = 'a'; want.size() < total; c = c == 'z' ? 'a' : static_cast<char>(c + 1)) {
      const std::string s(piece, c);
      want += s;
      b.Append(s);
      want += '\n';
      b.Append('\n');
      piece = piece * 3 / 2 + 1;
      if (piece > (std::size_t{1} << 20) + 7) piece = 17;
    }
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_GE(got.capacity(), expected);
  }
}

TEST(TextBuilder, EmptyAppendsLeaveTheTextAsItIs) {
  std::string s = "x";
  TextBuilder b(s, 4 << 20);
  b.Append("");
  b.Append(std::string_view());
  EXPECT_EQ(s, "x");
}

TEST(MakePagesPresent, LeavesTheBytesAsTheyAre) {
  std::string s(3 << 20, 'q');
  s[0] = 'a';
  s.back() = 'z';
  MakePagesPresent(s.data() + 1, s.size() - 2);
  MakePagesPresent(s.data(), 0);
  EXPECT_EQ(s.front(), 'a');
  EXPECT_EQ(s.back(), 'z');
  EXPECT_EQ(s.find_first_not_of('q', 1), s.size() - 1);
}

}  // namespace
}  // namespace base
