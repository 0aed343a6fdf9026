#include "base/json_keys.h"

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace base::json_keys {
namespace {

static_assert(SameOfSameSize("sessionID", "sessionID"));
static_assert(!SameOfSameSize("sessionIE", "sessionID"));
static_assert(!SameOfSameSize("abb", "abc"));

// Keys of every length up to 24 (the byte form under 4 bytes, one word with
// overlapping halves to 8, two overlapping words to 16, whole comparison
// past that), each held in a block of exactly its size so that a read past
// the key shows: a copy is the same key, a change of any one byte is not.
TEST(JsonKeys, SameOnlyWithEveryByteTheSame) {
  for (std::size_t n = 0; n <= 24; ++n) {
    SCOPED_TRACE(n);
    std::string key;
    for (std::size_t i = 0; i < n; ++i) key += static_cast<char>('a' + (i * 7) % 26);
    auto held = [n](const std::string& s) {
      std::unique_ptr<char[]> block(new char[n == 0 ? 1 : n]);
      s.copy(block.get(), n);
      return block;
    };
    const auto key_block = held(key);
    const std::string_view k(key_block.get(), n);
    const auto copy_block = held(key);
    EXPECT_TRUE(SameOfSameSize(std::string_view(copy_block.get(), n), k));
    for (std::size_t at = 0; at < n; ++at) {
      for (unsigned char flip : {0x01, 0x20, 0x80}) {
        std::string other = key;
        other[at] = static_cast<char>(static_cast<unsigned char>(other[at]) ^ flip);
        const auto other_block = held(other);
        EXPECT_FALSE(SameOfSameSize(std::string_view(other_block.get(), n), k)) << at << " " << int{flip};
      }
    }
  }
}

}  // namespace
}  // namespace base::json_keys
