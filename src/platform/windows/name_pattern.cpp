/*
 * Matches names against patterns with `*`, `?`, bracket classes and backslash escapes. The public
 * functions share Match and differ in what they do around it: one refuses names with a leading dot
 * unless the pattern starts with one, one adds no rule, and one matches paths segment by segment.
 * Match walks both texts once and, on a mismatch, goes back only to the latest star, so it needs
 * no recursion.
 */
#include "platform/name_pattern.h"

#include <cstddef>

namespace platform {
namespace {

// The class starting after its "[" at `i`: whether `c` is in it, and where
// the pattern goes on after its "]". A "[" without a closing "]" is a
// plain character: `end` stays 0 then.
struct ClassMatch {
  bool in = false;
  std::size_t end = 0;
};

ClassMatch MatchClass(std::string_view p, std::size_t i, char c) {
  ClassMatch r;
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  // A `]` in first place is a member, not the end: `[]a]` matches `]` or `a`.
  bool first = true;
  bool in = false;
  while (i < p.size() && (first || p[i] != ']')) {
    first = false;
    char lo = p[i];
    if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
    ++i;
    char hi = lo;
    // A `-` just before the closing `]` is a plain member: `[a-]` matches `a` or `-`.
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      std::size_t j = i + 1;
      if (p[j] == '\\' && j + 1 < p.size()) ++j;
      hi = p[j];
      i = j + 1;
    }
    const auto u = static_cast<unsigned char>(c);
    if (static_cast<unsigned char>(lo) <= u && u <= static_cast<unsigned char>(hi)) in = true;
  }
  if (i >= p.size()) return r;  // no closing "]"
  r.in = in != negate;
  r.end = i + 1;
  return r;
}

bool Match(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0;
  std::size_t star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      const char pc = p[pi];
      if (pc == '*') {
        star_p = ++pi;
        star_s = si;
        continue;
      }
      if (pc == '?') {
        ++pi;
        ++si;
        continue;
      }
      if (pc == '[') {
        ClassMatch m = MatchClass(p, pi + 1, s[si]);
        if (m.end != 0 && m.in) {
          pi = m.end;
          ++si;
          continue;
        }
        // An unclosed `[` stands for itself.
        if (m.end == 0 && s[si] == '[') {
          ++pi;
          ++si;
          continue;
        }
      } else {
        std::size_t at = pi;
        // A backslash at the very end of the pattern has nothing to escape and matches itself.
        if (pc == '\\' && pi + 1 < p.size()) ++at;
        if (p[at] == s[si]) {
          pi = at + 1;
          ++si;
          continue;
        }
      }
    }
    if (star_p == std::string_view::npos) return false;
    // The latest star takes one more character and the rest is tried again: `*ab` on `aab` fails
    // at the second `a`, then matches from index 1.
    si = ++star_s;
    pi = star_p;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool ShellPatternMatches(std::string_view pattern, std::string_view name) {
  if (!name.empty() && name.front() == '.' && (pattern.empty() || pattern.front() != '.')) return false;
  return Match(pattern, name);
}

bool TextPatternMatches(std::string_view pattern, std::string_view text) { return Match(pattern, text); }

// Segment by segment: a "/" is matched only by a "/".
bool PathPatternMatches(std::string_view pattern, std::string_view path) {
  for (;;) {
    const std::size_t ps = pattern.find('/'), ns = path.find('/');
    if ((ps == std::string_view::npos) != (ns == std::string_view::npos)) return false;
    if (!Match(pattern.substr(0, ps), path.substr(0, ns))) return false;
    if (ps == std::string_view::npos) return true;
    pattern.remove_prefix(ps + 1);
    path.remove_prefix(ns + 1);
  }
}

}  // namespace platform
