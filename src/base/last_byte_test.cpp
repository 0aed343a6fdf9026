#include "base/last_byte.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

// The last hit wherever it falls against the 64- and 16-byte steps: a text with
// bytes to find at chosen places, searched up to every end.
TEST(LastByte, SameAsLookingAtEachByteFromTheEnd) {
  for (std::size_t size : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 70, 130, 200}) {
    for (std::size_t hit_a = 0; hit_a <= size; ++hit_a) {
      for (std::size_t hit_b : {std::size_t{0}, size / 2, size}) {
        // Between the hits, bytes that differ from the needle in the sign
        // bit or in one low bit.
        std::string text(size, 'a');
        for (std::size_t i = 0; i < size; ++i) {
          if (i % 5 == 3) text[i] = static_cast<char>('\n' | 0x80);
          if (i % 7 == 2) text[i] = '\x0b';
        }
        if (hit_a < size) text[hit_a] = '\n';
        if (hit_b < size) text[hit_b] = '\n';
        for (std::size_t end = 0; end <= size + 1; ++end) {
          EXPECT_EQ(FindLastByte(text, '\n', end), last_byte::FindPlain(text, '\n', end))
              << "size " << size << " hits " << hit_a << "," << hit_b << " end " << end;
        }
      }
    }
  }
}

TEST(LastByte, Cases) {
  EXPECT_EQ(FindLastByte("", '\n'), std::string_view::npos);
  EXPECT_EQ(FindLastByte("a\nb\nc", '\n'), 3u);
  EXPECT_EQ(FindLastByte("a\nb\nc", '\n', 3), 1u);
  EXPECT_EQ(FindLastByte("a\nb\nc", '\n', 1), std::string_view::npos);
  EXPECT_EQ(FindLastByte(std::string(40, 'x') + "\xff", '\xff'), 40u);  // a high byte (signed char)
  EXPECT_EQ(FindLastByte(std::string(1, '\0') + std::string(30, 'x'), '\0'), 0u);
  EXPECT_EQ(FindLastByte("\n" + std::string(100, 'x'), '\n', 1000), 0u);
  EXPECT_EQ(last_byte::FindPlain("a\nb", '\n', 1000), 1u);
}

}  // namespace
}  // namespace base
