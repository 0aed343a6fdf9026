// Whether a text is plain ASCII, eight bytes at a time: keys are looked up
// by the dozen for every record read.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace base {

inline bool IsAscii(std::string_view s) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    high |= w;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080u) == 0;
}

}  // namespace base
