// Small text helpers for the vocabulary package: white-space trimming and
// splitting with the Unicode white-space set, and ASCII character-set trims.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vocab::text {

// Whether the rune is one of the white space below.
bool IsSpaceRune(char32_t r);
// Trims Unicode white space (ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at both ends.
std::string_view TrimSpace(std::string_view s);
// The text split at every run of white space, empty pieces dropped.
std::vector<std::string_view> Fields(std::string_view s);
// Split at every occurrence of `sep` (n pieces for n-1 separators).
std::vector<std::string_view> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string_view>& parts, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Removes leading and trailing bytes that occur in `set` (ASCII set).
std::string_view TrimChars(std::string_view s, std::string_view set);
std::string_view TrimRightChars(std::string_view s, std::string_view set);
// ASCII lower-casing (other bytes unchanged).
std::string AsciiLower(std::string_view s);
// True when both texts are equal under Unicode simple case folding.
bool EqualFoldText(std::string_view a, std::string_view b);
bool Contains(std::string_view s, std::string_view needle);

}  // namespace vocab::text
