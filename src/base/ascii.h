// Whether a text is plain ASCII.
#pragma once

#include <algorithm>
#include <string_view>

namespace base {

inline bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace base
