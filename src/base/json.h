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

// Parses a JSON document. Never throws; a syntax error gives an error whose
// text names the offset.
Result<Json> ParseJson(std::string_view text);

// Writes compactly ("{"a":1}") or indented by two spaces with ": " after keys
// (like the indented form: empty objects and arrays print "{}" and "[]").
// < > & U+2028 U+2029 are written \u003c \u003e \u0026 \u2028 \u2029; invalid
// UTF-8 becomes U+FFFD; numbers in shortest round-trip form; an integral
// float prints without ".0"; exponents as 1e+21 / 1e-07.
std::string WriteJson(const Json& value);
std::string WriteJsonIndent(const Json& value);

// Returns a copy of an object with its keys sorted bytewise (for map-like
// values); nested values are left as they are.
Json SortKeys(const Json& object);

}  // namespace base
