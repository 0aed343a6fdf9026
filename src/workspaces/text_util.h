// Small text helpers shared by the workspace commands.
#pragma once

#include <string>
#include <string_view>

namespace workspaces {

// Without leading and trailing white space.
inline std::string Trimmed(std::string_view s) {
  constexpr std::string_view kWs = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kWs);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kWs) - b + 1));
}

// Without trailing "/".
inline std::string NoTrailingSlash(std::string_view s) {
  std::string out(s);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Padded with spaces to `width` code points (column text of the listings).
inline std::string PadCodePoints(std::string_view s, std::size_t width) {
  std::string out(s);
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  if (n < width) out.append(width - n, ' ');
  return out;
}

}  // namespace workspaces
