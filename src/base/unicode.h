// UTF-8 text helpers. Invalid bytes are treated the way a range loop over
// the text sees them: each one is a single rune U+FFFD of width one byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;

// One rune decoded from UTF-8. An invalid or truncated sequence, an overlong
// form, a surrogate or a value above U+10FFFF decodes as
// {U+FFFD, size 1, valid false}; the empty text as {U+FFFD, 0, false}.
struct DecodedRune {
  char32_t rune = kRuneError;
  std::size_t size = 0;
  bool valid = false;
};
DecodedRune DecodeRune(std::string_view s, std::size_t pos = 0);
// Appends the UTF-8 form of r (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// Unicode lower-casing of UTF-8 text, rune by rune with the simple mappings;
// invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
// Simple case folding, for case-insensitive comparison: two texts fold to the
// same bytes exactly when EqualFold holds for them (invalid bytes fold to
// U+FFFD).
std::string CaseFold(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// Terminal columns of the text: East Asian wide and fullwidth (emoji
// included) = 2, combining marks, zero-width and control characters = 0,
// others (ambiguous width and invalid bytes included) 1.
int DisplayWidth(std::string_view s);

// At most n bytes, never splitting a UTF-8 sequence.
std::string ClipBytes(std::string_view s, std::size_t n);
// At most n characters (runes; an invalid byte counts as one).
std::string ClipRunes(std::string_view s, std::size_t n);
std::size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);
// Each invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace base
