#include "toolchannel/glob_match.h"

#include <cstddef>
#include <cstdint>

namespace toolchannel {
namespace {

// The length of the UTF-8 character at the start of `s` (1 for a byte that
// does not start a well-formed one), and its code point.
std::size_t NextChar(std::string_view s, uint32_t* cp) {
  const auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (n > s.size()) n = 1;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) n = 1;
  }
  if (n == 1) {
    *cp = b;
    return 1;
  }
  uint32_t v = b & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) v = (v << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  *cp = v;
  return n;
}

// A class starting after its "[" at `p`: whether `c` is in it, and where the
// class ends (after its "]"). False in `ok` when the class is malformed.
struct ClassResult {
  bool ok = false;
  bool matched = false;
  std::size_t end = 0;
};

ClassResult MatchClass(std::string_view p, std::size_t i, uint32_t c) {
  ClassResult r;
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    ++i;
  }
  bool in = false;
  bool first = true;
  for (;;) {
    if (i >= p.size()) return r;  // no closing "]"
    if (p[i] == ']') {
      if (first) return r;  // an empty class
      ++i;
      break;
    }
    first = false;
    uint32_t lo = 0, hi = 0;
    std::size_t n = NextChar(p.substr(i), &lo);
    if (p[i] == '-') return r;  // a range without its start
    i += n;
    hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (i >= p.size() || p[i] == ']') return r;
      i += NextChar(p.substr(i), &hi);
      if (hi < lo) return r;
    }
    if (lo <= c && c <= hi) in = true;
  }
  r.ok = true;
  r.matched = in != negate;
  r.end = i;
  return r;
}

// Whether the whole class syntax of `p` is sound (so that a malformed class
// fails even where the name ran out before reaching it).
bool WellFormed(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '[') continue;
    ClassResult r = MatchClass(p, i + 1, 0);
    if (!r.ok) return false;
    i = r.end - 1;
  }
  return true;
}

}  // namespace

bool IsPatternSegment(std::string_view seg) { return seg.find_first_of("*?[") != std::string_view::npos; }

bool GlobMatchSegment(std::string_view p, std::string_view s) {
  if (!WellFormed(p)) return false;
  // Backtracking over the last star only: linear in practice, quadratic at
  // worst, never exponential.
  std::size_t pi = 0, si = 0;
  std::size_t star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        star_p = ++pi;
        star_s = si;
        continue;
      }
      uint32_t c = 0;
      std::size_t n = NextChar(s.substr(si), &c);
      if (pc == '?') {
        ++pi;
        si += n;
        continue;
      }
      if (pc == '[') {
        ClassResult r = MatchClass(p, pi + 1, c);
        if (r.ok && r.matched) {
          pi = r.end;
          si += n;
          continue;
        }
      } else if (pc == s[si]) {
        ++pi;
        ++si;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    uint32_t c = 0;
    star_s += NextChar(s.substr(star_s), &c);
    si = star_s;
    pi = star_p;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool GlobMatchSegs(const std::vector<std::string_view>& pat, const std::vector<std::string_view>& path) {
  // reach[j]: the pattern's first i segments can take the path's first j.
  const std::size_t n = path.size();
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (std::string_view seg : pat) {
    std::fill(next.begin(), next.end(), 0);
    if (seg == "**") {
      char any = 0;
      for (std::size_t j = 0; j <= n; ++j) {
        any = any || reach[j];
        next[j] = any;
      }
    } else {
      bool some = false;
      for (std::size_t j = 0; j < n; ++j) {
        if (reach[j] && GlobMatchSegment(seg, path[j])) {
          next[j + 1] = 1;
          some = true;
        }
      }
      if (!some) return false;
    }
    reach.swap(next);
  }
  return reach[n] != 0;
}

std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

bool GlobMatch(std::string_view pattern, std::string_view path) {
  return GlobMatchSegs(SplitSlash(pattern), SplitSlash(path));
}

}  // namespace toolchannel
