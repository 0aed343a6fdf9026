// Runs of printable ASCII (0x20..0x7e) in a text: the cleaning of progress
// texts copies such runs as they are and looks at the other bytes one by
// one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace base {

namespace ascii_run {

inline bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }
inline bool PrintableWord(unsigned char c) { return c > 0x20 && c < 0x7f; }

}  // namespace ascii_run

// The end of the run of printable ASCII that starts at `from`: the first
// place at or after it, and before `limit`, of another byte; `limit` (or
// the text's end) when there is none.
inline std::size_t PrintableAsciiEnd(std::string_view s, std::size_t from, std::size_t limit) {
  limit = std::min(limit, s.size());
  std::size_t i = from;
  while (i < limit && ascii_run::Printable(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// The same for a run in which every blank stands alone between two other
// printable bytes: the run also ends at a blank followed by a blank, by a
// byte that is not printable ASCII or by the end of the text. Such a run is
// a text of words already joined by single blanks.
inline std::size_t SingleSpacedAsciiEnd(std::string_view s, std::size_t from, std::size_t limit) {
  limit = std::min(limit, s.size());
  std::size_t i = from;
  for (; i < limit; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!ascii_run::Printable(c)) break;
    if (c == ' ' && (i + 1 == s.size() || !ascii_run::PrintableWord(static_cast<unsigned char>(s[i + 1])))) break;
  }
  return i;
}

}  // namespace base
