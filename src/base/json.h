// JSON: parsing with nlohmann (ordered), and a byte-exact writer matching the
// record encoder that the gateway and our stored files expect.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base {

// Objects keep insertion order: records insert their fields in declaration
// order; maps insert their keys sorted (see SortKeys).
using Json = nlohmann::ordered_json;

// Nesting deeper than this is refused by ParseJson.
inline constexpr int kMaxJsonDepth = 10000;

// Parses a JSON document. Never throws; a syntax error gives an error (kind
// "json") whose text names the byte offset. Invalid UTF-8 inside strings is
// read as U+FFFD, one per invalid byte. A leading UTF-8 byte order mark is
// skipped. Duplicate keys: the last value wins, at the first key's place.
Result<Json> ParseJson(std::string_view text);

// Writes compactly ("{"a":1}") or indented by two spaces with ": " after keys
// (empty objects and arrays print "{}" and "[]" in both forms; no line end).
// Strings: < > & U+2028 U+2029 are written \u003c \u003e \u0026 \u2028
// \u2029; \n \r \t \" \\ as such; other control characters as \u00XX (lower
// case hex, \b and \f included); each invalid UTF-8 byte as \ufffd.
// Numbers: integers as integers; floats with the shortest digits that read
// back to the same value, in plain notation when 1e-6 <= |x| < 1e21 (an
// integral float prints without ".0", -0 prints "-0"), otherwise in exponent
// form such as 1e+21, 1.5e-7, 1e-10 (negative exponents not padded). NaN and
// infinities, which have no JSON form, are written as null. Binary values are
// written as base64 strings.
std::string WriteJson(const Json& value);
std::string WriteJsonIndent(const Json& value);
// The same followed by "\n", as a stream encoder writes one value a line.
std::string WriteJsonLine(const Json& value);
std::string WriteJsonIndentLine(const Json& value);

// Returns a copy of an object with its keys sorted bytewise (for map-like
// values); nested values are left as they are. Other values are returned as
// they are.
Json SortKeys(const Json& object);

}  // namespace base
