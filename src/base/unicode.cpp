/*
 * Reads, writes, folds, measures and cuts UTF-8 text. DecodeRune is the base: inside the text it
 * reports a size of at least 1 even for a bad byte, which is what moves the other functions' loops
 * to their end. MapRunes decodes, maps and encodes again for ToLower, CaseFold and ToValidUTF8,
 * and utf8proc supplies case mappings and widths beyond ASCII.
 */
#include "base/unicode.h"

#include <utf8proc.h>

namespace base {
namespace {

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Folds a rune to the representative of its simple case-folding orbit.
char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  // Dotted capital I and dotless small i only fold under Turkic rules.
  if (r == 0x130 || r == 0x131) return r;
  // Up and then down joins letters that share a capital: σ and ς both go to Σ and then to σ, where
  // lowering alone would keep them apart.
  auto u = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(u)));
}

// f sees valid runes only and must map ASCII to ASCII, since that result is stored as a single
// byte.
template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(f(c));
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    AppendRune(out, d.valid ? f(d.rune) : kRuneError);
    i += d.size;
  }
  return out;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s, std::size_t pos) {
  DecodedRune bad;
  if (pos >= s.size()) return bad;
  // A bad byte has size 1 so that a caller can step over it; size 0 is kept for a position at or
  // past the end.
  bad.size = 1;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  std::size_t avail = s.size() - pos;
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1, true};
  std::size_t need;
  // Limits for the second byte, narrowed below for some lead bytes. E0 9F BF would give 0x7FF,
  // which fits two bytes, so after E0 the second byte starts at A0.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  // 80 to BF are continuation bytes, and C0 and C1 could only begin overlong forms.
  if (c0 < 0xC2) return bad;
  if (c0 < 0xE0) {
    need = 2;
    r = c0 & 0x1F;
  } else if (c0 < 0xF0) {
    need = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 < 0xF5) {
    need = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return bad;
  }
  if (avail < need) return bad;
  if (p[1] < lo || p[1] > hi) return bad;
  for (std::size_t k = 1; k < need; ++k) {
    if (k > 1 && !IsCont(p[k])) return bad;
    // E4 B8 AD starts with 4, then gives 0x138 and then 0x4E2D.
    r = (r << 6) | (p[k] & 0x3F);
  }
  return {r, need, true};
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // 0xE9 is split into 3 and 0x29, giving C3 A9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string ToLower(std::string_view s) {
  // ASCII text, the usual case, is lowered in place.
  std::string out(s);
  bool ascii = true;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  if (ascii) return out;
  // Starts again from s, because a lower form may differ in length: the Kelvin sign has three
  // bytes, k has one.
  return MapRunes(s, [](char32_t r) -> char32_t {
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
  });
}

std::string CaseFold(std::string_view s) { return MapRunes(s, FoldRune); }

// Each text has its own index, as equal letters may differ in byte length. Invalid bytes all read
// as U+FFFD and so match each other.
bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune x = DecodeRune(a, i), y = DecodeRune(b, j);
    i += x.size;
    j += y.size;
    if (x.rune != y.rune && FoldRune(x.rune) != FoldRune(y.rune)) return false;
  }
  // Both must be used up, or "a" would equal "ab".
  return i == a.size() && j == b.size();
}

int DisplayWidth(std::string_view s) {
  int w = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++w;
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    i += d.size;
    if (!d.valid) {
      ++w;
      continue;
    }
    w += utf8proc_charwidth(static_cast<utf8proc_int32_t>(d.rune));
  }
  return w;
}

std::string ClipBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[n] is the first byte to be dropped. Steps back at most three bytes to find where its
  // sequence begins.
  std::size_t lead = n;
  while (lead > 0 && n - lead < 3 && IsCont(static_cast<unsigned char>(s[lead]))) --lead;
  DecodedRune d = DecodeRune(s, lead);
  // For 中文 and n = 4, lead is 3 and the rune ends at 6, so the cut is at 3. Loose bytes are no
  // sequence and are cut at n.
  std::size_t cut = (d.valid && lead + d.size > n) ? lead : n;
  return std::string(s.substr(0, cut));
}

std::string ClipRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += DecodeRune(s, i).size;
  return std::string(s.substr(0, i));
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s, i).size;
  }
  return count;
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  // The mapping changes nothing; MapRunes itself replaces the invalid bytes.
  return MapRunes(s, [](char32_t r) { return r; });
}

}  // namespace base
