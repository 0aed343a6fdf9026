// ASCII white-space trimming for texts read from Runtime programs and files.
#pragma once

#include <string>
#include <string_view>

#include "vocab/text_util.h"

namespace runtimes {

inline std::string TrimWs(std::string_view s) { return std::string(vocab::text::TrimChars(s, " \t\r\n\v\f")); }

}  // namespace runtimes
