// Small text helpers every folder uses: ASCII white space trimmed, ASCII
// letters lowered. base::ToLower (base/unicode.h) lowers every Unicode
// letter; vocab::text::TrimSpace trims Unicode white space.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Blank, tab, line feed, vertical tab, form feed and carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `s` without ASCII white space at either end.
constexpr std::string_view Trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kAsciiSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kAsciiSpace) - first + 1);
}

// `s` with the ASCII letters lowered; every other byte as it is.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace base
