// Typed field reads from decoded JSON events, strict the way a record
// decoder is: a missing or null field keeps the zero value, a field of the
// wrong type fails the whole record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace runtimes::ej {

// The line decoded as a JSON object; none when it is not one.
std::optional<base::Json> DecodeObject(std::string_view line);

bool Str(const base::Json& obj, const char* key, std::string* out);
bool Int(const base::Json& obj, const char* key, long long* out);
bool OptInt(const base::Json& obj, const char* key, std::optional<long long>* out);
bool Real(const base::Json& obj, const char* key, double* out);
bool OptBool(const base::Json& obj, const char* key, std::optional<bool>* out);
bool StrList(const base::Json& obj, const char* key, std::vector<std::string>* out);
// The raw value of a field (null when missing).
base::Json Raw(const base::Json& obj, const char* key);
// Whether the field is absent or null.
bool Absent(const base::Json& obj, const char* key);

}  // namespace runtimes::ej
