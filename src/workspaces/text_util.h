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

}  // namespace workspaces
