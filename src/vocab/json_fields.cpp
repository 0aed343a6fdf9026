/*
 * Decodes times and optional values for shared records, and writes times and string lists back as
 * JSON. The Reader methods record a failure in the reader instead of returning it, so a caller can
 * read its fields in a row and check error() once at the end.
 */
#include "vocab/json_fields.h"

namespace vocab::jf {

std::string TypeName(base::JsonView v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_null()) return "null";
  return "value";
}

base::Error ExpectObject(base::JsonView j, std::string_view record, bool* is_null) {
  *is_null = j.is_null();
  if (j.is_null() || j.is_object()) return {};
  (void)record;
  return base::JsonShapeError("", "对象", j);
}

void Reader::Time(const char* key, base::Time* out) {
  base::JsonView v = in_.FindView(key);
  if (v.absent()) return;
  if (!v.is_string()) return in_.TypeError(key, v, "time.Time");
  auto t = base::ParseRFC3339(v.str());
  if (!t.ok()) return Fail(t.error());
  *out = *t;
}

void Reader::OptTime(const char* key, std::optional<base::Time>* out) {
  // Time leaves its output alone for an absent key, so without this check the optional would be
  // set to a default time.
  if (in_.FindView(key).absent()) return;
  base::Time t;
  Time(key, &t);
  // error() covers the whole reader, so a failure in an earlier field also leaves this one unset.
  if (error().ok()) *out = t;
}

void Reader::OptBool(const char* key, std::optional<bool>* out) {
  base::JsonView v = in_.FindView(key);
  if (v.absent()) return;
  if (!v.is_boolean()) return in_.TypeError(key, v, "bool");
  *out = v.boolean();
}

void Reader::OptStrList(const char* key, std::optional<std::vector<std::string>>* out) {
  if (in_.FindView(key).absent()) return;
  std::vector<std::string> items;
  in_.StrList(key, &items);
  if (error().ok()) *out = std::move(items);
}

base::Json TimeJson(const base::Time& t) { return base::FormatRFC3339Nano(t); }

base::Json StrList(const std::vector<std::string>& v) {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  base::Json a = base::Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace vocab::jf
