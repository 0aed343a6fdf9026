#include "runtimes/event_json.h"

#include <nlohmann/json.hpp>

namespace runtimes::ej {

std::optional<base::Json> DecodeObject(std::string_view line) {
  auto r = base::ParseJson(line);
  if (!r.ok() || !r->is_object()) return std::nullopt;
  return std::move(r).value();
}

namespace {
const base::Json* Field(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace

bool Absent(const base::Json& obj, const char* key) { return Field(obj, key) == nullptr; }

bool Str(const base::Json& obj, const char* key, std::string* out) {
  const base::Json* f = Field(obj, key);
  if (!f) return true;
  if (!f->is_string()) return false;
  *out = f->get<std::string>();
  return true;
}

bool Int(const base::Json& obj, const char* key, long long* out) {
  const base::Json* f = Field(obj, key);
  if (!f) return true;
  if (f->is_number_integer()) {
    *out = f->get<long long>();
    return true;
  }
  return false;
}

bool OptInt(const base::Json& obj, const char* key, std::optional<long long>* out) {
  const base::Json* f = Field(obj, key);
  if (!f) return true;
  if (!f->is_number_integer()) return false;
  *out = f->get<long long>();
  return true;
}

bool Real(const base::Json& obj, const char* key, double* out) {
  const base::Json* f = Field(obj, key);
  if (!f) return true;
  if (!f->is_number()) return false;
  *out = f->get<double>();
  return true;
}

bool OptBool(const base::Json& obj, const char* key, std::optional<bool>* out) {
  const base::Json* f = Field(obj, key);
  if (!f) return true;
  if (!f->is_boolean()) return false;
  *out = f->get<bool>();
  return true;
}

bool StrList(const base::Json& obj, const char* key, std::vector<std::string>* out) {
  const base::Json* f = Field(obj, key);
  if (!f) return true;
  if (!f->is_array()) return false;
  std::vector<std::string> v;
  for (const auto& e : *f) {
    if (e.is_null()) {
      v.emplace_back();
    } else if (e.is_string()) {
      v.push_back(e.get<std::string>());
    } else {
      return false;
    }
  }
  *out = std::move(v);
  return true;
}

base::Json Raw(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? base::Json(nullptr) : *it;
}

}  // namespace runtimes::ej
