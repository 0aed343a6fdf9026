/*
 * Splits, trims and joins text. The splitting and trimming functions return views into the
 * caller's string, which must outlive them, while Join and AsciiLower build new strings. Fields
 * and TrimSpace step through UTF-8 code points and ask IsSpaceRune about each; Split and the
 * character-set trims work on bytes. Case handling is passed on to base.
 */
#include "vocab/text_util.h"

#include "base/text.h"
#include "base/unicode.h"

namespace vocab::text {
namespace {

// Decodes the code point at s[i]; sets len to its byte length (1 for an
// invalid byte, which then never counts as white space).
char32_t DecodeAt(std::string_view s, std::size_t i, std::size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (c < 0x80) return c;
  int n = 0;
  char32_t cp = 0;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0xFFFD;
  // A sequence cut off by the end of the text is reported with length 1, so a caller moves on by
  // one byte and stays in bounds.
  if (i + n > s.size()) return 0xFFFD;
  for (int k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0xFFFD;
    // Each further byte adds six bits: E3 80 80 goes from 0x3 over 0xC0 to 0x3000.
    cp = (cp << 6) | (cc & 0x3F);
  }
  *len = n;
  return cp;
}

// Byte length of the white-space rune that ends at position `end`, or 0.
std::size_t SpaceBefore(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    std::size_t start = end - len;
    std::size_t got = 0;
    char32_t r = DecodeAt(s, start, &got);
    if (got == len) return IsSpaceRune(r) ? len : 0;
  }
  return 0;
}

}  // namespace

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Most texts start and end in an ASCII byte that is no white space.
  auto plain = [](char c) {
    // A byte from 0x80 up may be part of wide white space, so it fails this test and the text
    // takes the slower path below.
    return static_cast<unsigned char>(c) < 0x80 && c != ' ' && (c < '\t' || c > '\r');
  };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t len = 0;
    if (!IsSpaceRune(DecodeAt(s, b, &len))) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t len = SpaceBefore(s, e);
    if (len == 0) break;
    e -= len;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // start is npos while no word is open. In "a  b" the first blank closes the word at 0, the
  // second finds none open and adds nothing, and b is added after the loop.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len = 0;
    bool space = IsSpaceRune(DecodeAt(s, i, &len));
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    // The rest is added even when empty: "a," gives "a" and "", and an empty text gives one empty
    // piece.
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string Join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string_view TrimChars(std::string_view s, std::string_view set) {
  std::size_t b = s.find_first_not_of(set);
  // A text made up only of set characters ends here; substr would throw if given npos as its
  // start.
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

std::string_view TrimRightChars(std::string_view s, std::string_view set) {
  std::size_t e = s.find_last_not_of(set);
  if (e == std::string_view::npos) return {};
  return s.substr(0, e + 1);
}

std::string AsciiLower(std::string_view s) { return base::AsciiLower(s); }

bool EqualFoldText(std::string_view a, std::string_view b) { return base::EqualFold(a, b); }

bool Contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

}  // namespace vocab::text
