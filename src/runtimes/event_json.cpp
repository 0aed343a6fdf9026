#include "runtimes/event_json.h"

#include <nlohmann/json.hpp>

#include "base/json_inside.h"

namespace runtimes::ej {

std::optional<base::JsonDoc> DecodeObject(std::string_view line) {
  base::JsonDoc doc = base::ReadJson(line);
  if (!doc.ok() || !doc.root().is_object()) return std::nullopt;
  return doc;
}

std::optional<base::JsonDoc> DecodeObjectInside(std::string_view line, std::string_view buffer) {
  base::JsonDoc doc = base::ReadJsonInside(line, buffer);
  if (!doc.ok() || !doc.root().is_object()) return std::nullopt;
  return doc;
}

bool Absent(base::JsonView obj, std::string_view key) { return obj[key].absent(); }

bool Str(base::JsonView obj, std::string_view key, std::string* out) {
  base::JsonView f = obj[key];
  if (f.absent()) return true;
  if (!f.is_string()) return false;
  out->assign(f.str());
  return true;
}

bool Str(base::JsonView obj, std::string_view key, std::string_view* out) { return StrOf(obj[key], out); }


bool Int(base::JsonView obj, std::string_view key, long long* out) { return IntOf(obj[key], out); }

bool IntOf(base::JsonView f, long long* out) {
  if (f.absent()) return true;
  if (!f.is_number_integer()) return false;
  *out = f.integer();
  return true;
}

bool OptInt(base::JsonView obj, std::string_view key, std::optional<long long>* out) {
  return OptIntOf(obj[key], out);
}

bool OptIntOf(base::JsonView f, std::optional<long long>* out) {
  if (f.absent()) return true;
  if (!f.is_number_integer()) return false;
  *out = f.integer();
  return true;
}

bool Real(base::JsonView obj, std::string_view key, double* out) { return RealOf(obj[key], out); }

bool RealOf(base::JsonView f, double* out) {
  if (f.absent()) return true;
  if (!f.is_number()) return false;
  *out = f.number();
  return true;
}

bool OptBool(base::JsonView obj, std::string_view key, std::optional<bool>* out) { return OptBoolOf(obj[key], out); }

bool OptBoolOf(base::JsonView f, std::optional<bool>* out) {
  if (f.absent()) return true;
  if (!f.is_boolean()) return false;
  *out = f.boolean();
  return true;
}

bool StrList(base::JsonView obj, std::string_view key, std::vector<std::string>* out) {
  base::JsonView f = obj[key];
  if (f.absent()) return true;
  if (!f.is_array()) return false;
  std::vector<std::string> v;
  for (base::JsonView e : f) {
    if (e.is_null()) {
      v.emplace_back();
    } else if (e.is_string()) {
      v.emplace_back(e.str());
    } else {
      return false;
    }
  }
  *out = std::move(v);
  return true;
}

base::Json Raw(base::JsonView obj, std::string_view key) { return obj[key].ToJson(); }

}  // namespace runtimes::ej
