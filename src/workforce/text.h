// Text helpers shared by the workforce sources.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "vocab/text_util.h"

namespace workforce {

using vocab::text::Fields;
using vocab::text::Join;
using vocab::text::TrimSpace;

// Trimmed and lower-cased (Unicode simple lower case).
inline std::string TrimLower(std::string_view s) { return base::ToLower(TrimSpace(s)); }

inline bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace workforce
