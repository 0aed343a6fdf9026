// UTF-8 text helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Unicode lower-casing of UTF-8 text (invalid bytes kept as they are).
std::string ToLower(std::string_view s);
// Simple case folding, for case-insensitive comparison.
std::string CaseFold(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// Terminal columns of the text: East Asian wide and fullwidth = 2, combining
// marks and zero-width = 0, others 1.
int DisplayWidth(std::string_view s);

// At most n bytes, never splitting a UTF-8 sequence.
std::string ClipBytes(std::string_view s, std::size_t n);
// At most n characters (runes).
std::string ClipRunes(std::string_view s, std::size_t n);
std::size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace base
