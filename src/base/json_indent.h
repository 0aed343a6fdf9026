// Re-indenting a JSON text without reading it into values, so that what a
// peer sent is passed on as it was written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The text re-indented with two spaces a level and no prefix, "{}" and "[]"
// for empty containers, ": " after keys. Only the white space between
// tokens changes: strings keep their escapes, numbers their spelling, keys
// their order (repeated keys included). A string byte that is not UTF-8,
// which a JSON text may not hold and the terminal writer shows as \xNN, is
// written as that very text with its backslash escaped, so the document
// stays JSON. nullopt when the text is not one JSON value.
std::optional<std::string> IndentJsonAsSent(std::string_view text);

}  // namespace base
