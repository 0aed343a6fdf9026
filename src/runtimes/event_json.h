// Typed field reads from decoded JSON events, strict the way a record
// decoder is: a missing or null field keeps the zero value, a field of the
// wrong type fails the whole record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_fast.h"

namespace runtimes::ej {

// The line read as a JSON object (root() is the object); none when it is
// not one.
std::optional<base::JsonDoc> DecodeObject(std::string_view line);

bool Str(base::JsonView obj, std::string_view key, std::string* out);
// The same without a copy: *out looks into the document.
bool Str(base::JsonView obj, std::string_view key, std::string_view* out);
bool Int(base::JsonView obj, std::string_view key, long long* out);
bool OptInt(base::JsonView obj, std::string_view key, std::optional<long long>* out);
bool Real(base::JsonView obj, std::string_view key, double* out);
bool OptBool(base::JsonView obj, std::string_view key, std::optional<bool>* out);
bool StrList(base::JsonView obj, std::string_view key, std::vector<std::string>* out);
// The raw value of a field (null when missing).
base::Json Raw(base::JsonView obj, std::string_view key);
// Whether the field is absent or null.
bool Absent(base::JsonView obj, std::string_view key);

}  // namespace runtimes::ej
