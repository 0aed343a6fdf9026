// JSON: parsing with nlohmann (ordered), and a byte-exact writer matching the
// record encoder that the gateway and our stored files expect.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base {

// Objects keep insertion order: records insert their fields in declaration
// order; maps insert their keys sorted (see SortKeys).
using Json = nlohmann::ordered_json;

// What a document read from outside (a gateway answer, a Runtime's output, a
// file) may cost. The limits belong to reading, so that every walk over a
// parsed document (copying, sorting, writing) can rely on them.
inline constexpr int kMaxJsonDepth = 128;
struct JsonLimits {
  // Arrays and objects nested deeper than this are refused.
  int max_depth = kMaxJsonDepth;
  // The document may take, by an estimate of its memory, at most this many
  // times the size of its text, plus `memory_slack` bytes: tiny values
  // packed tightly ("[{},{},...]") cost far more in memory than in text.
  std::size_t memory_factor = 16;
  std::size_t memory_slack = 1 << 20;
};

// Parses a JSON document. Never throws; a syntax error gives an error (kind
// "json") whose text names the byte offset, and so do the limits. Invalid
// UTF-8 inside strings is read as U+FFFD, one per invalid byte. A leading
// UTF-8 byte order mark is skipped. Duplicate keys: the last value wins, at
// the first key's place.
Result<Json> ParseJson(std::string_view text, const JsonLimits& limits = {});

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
// WriteJsonIndentLine straight into a stream, a piece at a time (an indented
// document can be many times larger than its compact form). Returns false
// when the stream failed.
bool WriteJsonIndentLineTo(std::ostream& out, const Json& value);
// Appends `s` as a JSON string, quotes included, escaped as the writers
// above escape strings: for documents written straight from records.
void AppendJsonString(std::string& out, std::string_view s);

// Returns a copy of an object with its keys sorted bytewise (for map-like
// values); nested values are left as they are. Other values are returned as
// they are.
Json SortKeys(const Json& object);
// Sorts the keys of every object in the document, in place, without
// recursion and without copying values.
void SortKeysDeep(Json& value);

}  // namespace base
