// Comparing an object's keys with the keys a decoder looks for. A key of up
// to 16 bytes is read as two words that hold every one of its bytes, so two
// keys of the same length compare in two word comparisons; where the key
// looked for is a constant (a literal in a constexpr table, the loop over
// the table unrolled) its words are constants too, and a member's key is
// told apart in a few instructions without a call to memcmp.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace base::json_keys {

struct Words {
  std::uint64_t a = 0, b = 0;
};

constexpr std::uint64_t Byte(const char* p, std::size_t i) { return static_cast<unsigned char>(p[i]); }

// n (4 or 8) bytes at p, the first one lowest.
constexpr std::uint64_t Load(const char* p, std::size_t n) {
  if (!std::is_constant_evaluated() && std::endian::native == std::endian::little) {
    if (n == 4) {
      std::uint32_t w;
      std::memcpy(&w, p, 4);
      return w;
    }
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i) w |= Byte(p, i) << (8 * i);
  return w;
}

// The bytes of a key of up to 16 bytes as two words: equal for two keys of
// the same length exactly when the keys are equal. Bytes past the key are
// never read.
constexpr Words WordsOf(std::string_view k) {
  const char* p = k.data();
  const std::size_t n = k.size();
  if (n == 0) return {};
  if (n < 4) return {Byte(p, 0) | Byte(p, n / 2) << 8 | Byte(p, n - 1) << 16, 0};
  if (n <= 8) return {Load(p, 4) | Load(p + n - 4, 4) << 32, 0};
  return {Load(p, 8), Load(p + n - 8, 8)};
}

// Whether `k` equals `key`, given that both have the same length.
constexpr bool SameOfSameSize(std::string_view k, std::string_view key) {
  if (key.size() > 16) return k == key;
  const Words a = WordsOf(k), b = WordsOf(key);
  return a.a == b.a && a.b == b.b;
}

}  // namespace base::json_keys
