/*
 * Three fnmatch wrappers that differ only in their flags; each copies its views because fnmatch
 * needs terminated strings.
 */
#include "platform/name_pattern.h"

#include <fnmatch.h>

#include <string>

namespace platform {

// A leading dot must be matched literally: "*" skips ".bashrc".
bool ShellPatternMatches(std::string_view pattern, std::string_view name) {
  const std::string p(pattern), n(name);
  return ::fnmatch(p.c_str(), n.c_str(), FNM_PERIOD) == 0;
}

// Wildcards stop at slashes: "*.c" does not match "a/b.c".
bool PathPatternMatches(std::string_view pattern, std::string_view path) {
  const std::string p(pattern), n(path);
  return ::fnmatch(p.c_str(), n.c_str(), FNM_PATHNAME) == 0;
}

// Without flags, "*" crosses slashes and leading dots.
bool TextPatternMatches(std::string_view pattern, std::string_view text) {
  const std::string p(pattern), n(text);
  return ::fnmatch(p.c_str(), n.c_str(), 0) == 0;
}

}  // namespace platform
