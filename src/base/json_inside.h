// Reading a JSON text where it lies inside a larger buffer (a line of a
// whole output): when enough bytes of the buffer follow the text, the fast
// reader (base/json_fast.h) reads it in place instead of copying it first.
// It may look at those bytes but never takes them for part of the text:
// the document and the errors are ReadJson's.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/json_fast.h"

namespace base {

// The bytes that must follow the text for it to be read in place.
inline constexpr std::size_t kJsonReadAhead = 64;

// ReadJson(text, limits), without a copy of the text when `text` lies inside
// `buffer` with at least kJsonReadAhead bytes of it after its end.
JsonDoc ReadJsonInside(std::string_view text, std::string_view buffer, const JsonLimits& limits = {});

}  // namespace base
