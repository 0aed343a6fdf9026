/*
 * Converts between UTF-8 and UTF-16 and repairs broken UTF-8. Both readers of UTF-8 step through
 * the input with one validating decoder, which reports a length of 0 for a bad byte, and each
 * caller then decides how to replace it and moves on by one byte. No input makes these conversions
 * fail.
 */
#include "platform/codepage.h"

#include <cstdint>

namespace platform {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Writes r in the shortest UTF-8 form; the caller must pass a valid code point, as nothing is
// checked here.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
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

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t ValidSeqLen(std::string_view s, std::size_t i, char32_t* rune) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  std::size_t n;
  char32_t r;
  // Bounds for the second byte, narrowed below for four lead bytes. F4 90 would start at U+110000,
  // for example, so F4 allows no more than 8F.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char cc = b(i + k);
    if (k == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) return 0;
    // Each continuation byte adds six bits: E4 B8 AD goes from 4 to 0x138 to 0x4E2D.
    r = (r << 6) | (cc & 0x3F);
  }
  *rune = r;
  return n;
}

}  // namespace

std::string ReplaceInvalidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool in_bad_run = false;
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t r;
    std::size_t n = ValidSeqLen(bytes, i, &r);
    if (n == 0) {
      if (!in_bad_run) out += kReplacement;
      in_bad_run = true;
      // Skips a single byte, so a valid character right after a broken lead byte is kept.
      ++i;
      continue;
    }
    in_bad_run = false;
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
      AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      AppendRune(out, u);
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input, as no sequence yields more units than it has bytes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t r;
    std::size_t n = ValidSeqLen(text, i, &r);
    if (n == 0) {
      r = 0xFFFD;
      // Each bad byte gets its own U+FFFD here, while ReplaceInvalidUtf8 writes one for a whole
      // run.
      n = 1;
    }
    i += n;
    if (r >= 0x10000) {
      r -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (r >> 10));
      out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
    } else {
      out += static_cast<char16_t>(r);
    }
  }
  return out;
}

}  // namespace platform
