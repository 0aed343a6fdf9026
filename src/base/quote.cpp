/*
 * Turns text with arbitrary bytes into forms fit to show or to pass to a shell. Quote and
 * NeutralizeControls walk the input rune by rune through DecodeRune, step over a valid rune by its
 * size and over an invalid byte by one, and share the escape helpers. ShellWord works on plain
 * bytes and only quotes: control characters stay in its result.
 */
#include "base/quote.h"

#include <utf8proc.h>

#include "base/unicode.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  // The unsigned type keeps the index within 0 to 15; a negative char would reach outside the
  // table.
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

void AppendHexRune(std::string& out, char32_t r) {
  int digits = r < 0x10000 ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

// The short escapes shared by both functions; false when c has none.
bool AppendShortEscape(std::string& out, char32_t c) {
  // Nothing is appended on false, so the caller can go on to a hex form.
  switch (c) {
    case '\a': out += "\\a"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\v': out += "\\v"; return true;
    default: return false;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (!d.valid) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    char32_t r = d.rune;
    // Tested before IsPrint, which accepts both characters and would let them through unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.data() + i, d.size);
    } else if (AppendShortEscape(out, r)) {
    } else if (r < 0x20 || r == 0x7F) {
      AppendHexByte(out, static_cast<unsigned char>(r));
    } else {
      AppendHexRune(out, r);
    }
    i += d.size;
  }
  out += '"';
  return out;
}

std::string NeutralizeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // Tabs, quotes and backslashes stay as they are, so the result is for reading and can't be
    // decoded: a newline and a typed \n look alike.
    if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (!d.valid) {
      AppendHexByte(out, c);
      ++i;
      continue;
    }
    char32_t r = d.rune;
    if (r < 0x20 || r == 0x7F) {
      if (!AppendShortEscape(out, r)) AppendHexByte(out, static_cast<unsigned char>(r));
    } else if (r >= 0x80 && r <= 0x9F) {
      AppendHexRune(out, r);
    } else {
      out.append(s.data() + i, d.size);
    }
    i += d.size;
  }
  return out;
}

std::string ShellWord(std::string_view w) {
  static constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
  // An empty word needs the quotes, or the shell would drop the argument.
  if (!w.empty() && w.find_first_not_of(kPlain) == std::string_view::npos) return std::string(w);
  std::string out = "'";
  for (char c : w) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace base
