// Runs of printable ASCII (0x20..0x7e) in a text, found 16 bytes at a time
// with SSE2 where the target has it and a byte at a time elsewhere: the
// cleaning of progress texts copies such runs as they are and looks at the
// other bytes one by one.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VT_ASCII_RUN_SSE2 1
#endif

namespace base {

namespace ascii_run {

inline bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }
inline bool PrintableWord(unsigned char c) { return c > 0x20 && c < 0x7f; }

// The byte-at-a-time forms; also the reference of the tests.
inline std::size_t PrintableEndPlain(std::string_view s, std::size_t from, std::size_t limit) {
  limit = std::min(limit, s.size());
  std::size_t i = from;
  while (i < limit && Printable(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

inline std::size_t SingleSpacedEndPlain(std::string_view s, std::size_t from, std::size_t limit) {
  limit = std::min(limit, s.size());
  std::size_t i = from;
  for (; i < limit; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!Printable(c)) break;
    if (c == ' ' && (i + 1 == s.size() || !PrintableWord(static_cast<unsigned char>(s[i + 1])))) break;
  }
  return i;
}

#ifdef VT_ASCII_RUN_SSE2
// All-ones lanes where v holds printable ASCII: 0x20..0x7f are the bytes
// above 0x1f as signed bytes, and 0x7f is left out.
inline __m128i PrintableLanes(__m128i v) {
  const __m128i above = _mm_cmpgt_epi8(v, _mm_set1_epi8(0x1f));
  const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f));
  return _mm_andnot_si128(del, above);
}
// Bit k set when byte k of v is printable ASCII.
inline unsigned PrintableMask(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(PrintableLanes(v))); }
inline unsigned BlankMask(__m128i v) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
}
inline __m128i Load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

}  // namespace ascii_run

// The end of the run of printable ASCII that starts at `from`: the first
// place at or after it, and before `limit`, of another byte; `limit` (or
// the text's end) when there is none.
inline std::size_t PrintableAsciiEnd(std::string_view s, std::size_t from, std::size_t limit) {
#ifdef VT_ASCII_RUN_SSE2
  const std::size_t end = std::min(limit, s.size());
  std::size_t i = from;
  // Long runs (tool output) 64 bytes a step; the step that holds another
  // byte is looked at again 16 bytes at a time.
  for (; i + 64 <= end; i += 64) {
    const char* p = s.data() + i;
    const __m128i all = _mm_and_si128(
        _mm_and_si128(ascii_run::PrintableLanes(ascii_run::Load16(p)), ascii_run::PrintableLanes(ascii_run::Load16(p + 16))),
        _mm_and_si128(ascii_run::PrintableLanes(ascii_run::Load16(p + 32)),
                      ascii_run::PrintableLanes(ascii_run::Load16(p + 48))));
    if (_mm_movemask_epi8(all) != 0xFFFF) break;
  }
  for (; i + 16 <= end; i += 16) {
    const unsigned other = ~ascii_run::PrintableMask(ascii_run::Load16(s.data() + i)) & 0xFFFFu;
    if (other != 0) return i + static_cast<std::size_t>(std::countr_zero(other));
  }
  return ascii_run::PrintableEndPlain(s, i, limit);
#else
  return ascii_run::PrintableEndPlain(s, from, limit);
#endif
}

// The same for a run in which every blank stands alone between two other
// printable bytes: the run also ends at a blank followed by a blank, by a
// byte that is not printable ASCII or by the end of the text. Such a run is
// a text of words already joined by single blanks.
inline std::size_t SingleSpacedAsciiEnd(std::string_view s, std::size_t from, std::size_t limit) {
#ifdef VT_ASCII_RUN_SSE2
  const std::size_t end = std::min(limit, s.size());
  std::size_t i = from;
  for (; i + 16 <= end; i += 16) {
    const __m128i here = ascii_run::Load16(s.data() + i);
    const unsigned printable = ascii_run::PrintableMask(here);
    const unsigned blank = ascii_run::BlankMask(here);
    // Whether the byte after each one is a printable byte other than the
    // blank: the block's own bytes moved one place, and the byte after it.
    unsigned next_word = (printable & ~blank) >> 1;
    if (i + 16 < s.size() && ascii_run::PrintableWord(static_cast<unsigned char>(s[i + 16]))) next_word |= 0x8000u;
    const unsigned stop = (~printable | (blank & ~next_word)) & 0xFFFFu;
    if (stop != 0) return i + static_cast<std::size_t>(std::countr_zero(stop));
  }
  return ascii_run::SingleSpacedEndPlain(s, i, limit);
#else
  return ascii_run::SingleSpacedEndPlain(s, from, limit);
#endif
}

}  // namespace base
