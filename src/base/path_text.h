// Paths as text: the last element, the folder part and a join, with the
// separators the caller names ("/" unless said otherwise). Nothing here
// asks the file system; platform::PathSeparators() gives the host's set.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The text after the last separator; the whole path when it has none.
// "a/b" → "b", "a/" → "", "b" → "b".
constexpr std::string_view BaseName(std::string_view path, std::string_view separators = "/") {
  const std::size_t slash = path.find_last_of(separators);
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text before the last separator: "." when there is none, the
// separator itself for an element right under the root ("/a" → "/").
constexpr std::string_view DirName(std::string_view path, std::string_view separators = "/") {
  const std::size_t slash = path.find_last_of(separators);
  if (slash == std::string_view::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

// `name` under `dir`: `separator` goes between them unless `dir` is empty
// or already ends in "/" or `separator`.
inline std::string JoinPath(std::string_view dir, std::string_view name, char separator = '/') {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (!dir.empty() && dir.back() != '/' && dir.back() != separator) out += separator;
  out += name;
  return out;
}

}  // namespace base
