// The last place of a byte in a text, searched from the end: 64 and 16
// bytes a step with SSE2 where the target has it, a byte at a time
// elsewhere. Not
// every C library has a reverse memchr (mingw's has none).
#pragma once

#include <bit>
#include <cstddef>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VT_LAST_BYTE_SSE2 1
#endif

namespace base {

namespace last_byte {

// The byte-at-a-time form; also the reference of the tests.
inline std::size_t FindPlain(std::string_view s, char c, std::size_t end) {
  if (end > s.size()) end = s.size();
  while (end > 0) {
    --end;
    if (s[end] == c) return end;
  }
  return std::string_view::npos;
}

}  // namespace last_byte

// The index of the last `c` among the first `end` bytes of `s` (the whole
// text when `end` is past it); npos when there is none.
inline std::size_t FindLastByte(std::string_view s, char c, std::size_t end = std::string_view::npos) {
  if (end > s.size()) end = s.size();
#ifdef VT_LAST_BYTE_SSE2
  const __m128i needle = _mm_set1_epi8(c);
  auto hits_at = [&](std::size_t at) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle)));
  };
  // Long stretches without the byte (a long line) 64 bytes a step; the
  // step that holds it is looked at again 16 bytes at a time.
  while (end >= 64) {
    const char* p = s.data() + end - 64;
    const __m128i any = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), needle),
                     _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), needle)),
        _mm_or_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), needle),
                     _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), needle)));
    if (_mm_movemask_epi8(any) != 0) break;
    end -= 64;
  }
  while (end >= 16) {
    const unsigned hits = hits_at(end - 16);
    if (hits != 0) return end - 16 + (31u - static_cast<unsigned>(std::countl_zero(hits)));
    end -= 16;
  }
#endif
  return last_byte::FindPlain(s, c, end);
}

}  // namespace base
