#include "base/json_record.h"

#include <limits>

#include "base/unicode.h"

namespace base {
namespace {

// What a field of a record's type holds, in words.
std::string ExpectedWords(std::string_view type_name) {
  if (type_name == "string") return "文本";
  if (type_name == "int" || type_name == "int64") return "整数";
  if (type_name == "uint64") return "非负整数";
  if (type_name == "float64") return "数字";
  if (type_name == "bool") return "true 或 false";
  if (type_name == "time.Time") return "RFC 3339 时间文本";
  if (type_name == "time.Duration") return "整数（纳秒）";
  if (type_name == "[]string") return "文本列表";
  if (type_name == "map[string]string") return "值都是文本的对象";
  if (type_name == "map[string]bool") return "值都是 true/false 的对象";
  if (type_name.substr(0, 2) == "[]") return "列表";
  return "对象";
}

// Reads an integral JSON number within [lo, hi]. A float (even an integral
// one) is not an integer.
bool IntIn(const Json& v, int64_t lo, int64_t hi, int64_t* out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) return false;
    *out = i;
    return true;
  }
  return false;
}

}  // namespace

std::string JsonValueWords(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "文本";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::array: return "列表";
    case Json::value_t::object: return "对象";
    case Json::value_t::null: return "null";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "数字 " + WriteJson(v);
    default: return "别的值";
  }
}

namespace {

// Chinese runs straight into Chinese; a Latin word gets a blank before it.
std::string After(std::string_view lead, std::string_view word) {
  std::string out(lead);
  if (!word.empty() && static_cast<unsigned char>(word[0]) < 0x80) out += ' ';
  out += word;
  return out;
}

}  // namespace

Error JsonShapeError(std::string_view where, std::string_view expected, const Json& got) {
  std::string at = where.empty() ? std::string() : "字段 \"" + std::string(where) + "\" ";
  return Error::New("json: " + at + After("应是", expected) + "，" + After("收到的是", JsonValueWords(got)), "json");
}

JsonIn::JsonIn(const Json& obj, std::string_view type_name)
    : JsonIn(obj, type_name, std::string(), nullptr) {}

JsonIn::JsonIn(const Json& obj, std::string_view type_name, std::string path, JsonIn* parent)
    : obj_(&obj), type_name_(type_name), path_(std::move(path)), parent_(parent) {
  if (!obj.is_object() && !obj.is_null()) SetError(JsonShapeError("", "对象", obj));
}

const Json* JsonIn::Find(std::string_view key) const {
  if (!obj_->is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [k, v] : obj_->get_ref<const Json::object_t&>()) {
    if (k == key || EqualFold(k, key)) found = &v;
  }
  return found;
}

std::string JsonIn::Path(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void JsonIn::SetError(Error e) {
  if (parent_ != nullptr) return parent_->SetError(std::move(e));
  if (err_.ok()) err_ = std::move(e);
}

void JsonIn::TypeError(std::string_view key, const Json& value, std::string_view type_name) {
  SetError(JsonShapeError(Path(key), ExpectedWords(type_name), value));
}

void JsonIn::NumberError(std::string_view key, const Json& value, std::string_view type_name) {
  TypeError(key, value, type_name);
}

void JsonIn::Str(std::string_view key, std::string* out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return TypeError(key, *v, "string");
  *out = v->get<std::string>();
}

void JsonIn::Int(std::string_view key, int64_t* out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  int64_t i;
  if (!IntIn(*v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &i)) {
    return NumberError(key, *v, "int64");
  }
  *out = i;
}

void JsonIn::Int(std::string_view key, int* out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  int64_t i;
  if (!IntIn(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &i)) {
    return NumberError(key, *v, "int");
  }
  *out = static_cast<int>(i);
}

void JsonIn::Uint(std::string_view key, uint64_t* out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_number_unsigned()) {
    *out = v->get<uint64_t>();
  } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    *out = static_cast<uint64_t>(v->get<int64_t>());
  } else {
    NumberError(key, *v, "uint64");
  }
}

void JsonIn::Float(std::string_view key, double* out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_number()) return TypeError(key, *v, "float64");
  *out = v->get<double>();
}

void JsonIn::Bool(std::string_view key, bool* out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) return TypeError(key, *v, "bool");
  *out = v->get<bool>();
}

void JsonIn::Dur(std::string_view key, std::chrono::nanoseconds* out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  int64_t i;
  if (!IntIn(*v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &i)) {
    return NumberError(key, *v, "time.Duration");
  }
  *out = std::chrono::nanoseconds(i);
}

void JsonIn::Time(std::string_view key, base::Time* out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return TypeError(key, *v, "time.Time");
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t.ok()) {
    return SetError(Error::New("json: 字段 \"" + Path(key) + "\" 应是 RFC 3339 时间文本：" + t.error().message(),
                               "json"));
  }
  *out = *t;
}

void JsonIn::StrList(std::string_view key, std::vector<std::string>* out) {
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (v->is_null()) return out->clear();
  if (!v->is_array()) return TypeError(key, *v, "[]string");
  out->clear();
  for (const Json& e : *v) {
    if (e.is_string()) {
      out->push_back(e.get<std::string>());
    } else {
      if (!e.is_null()) TypeError(key, e, "string");
      out->emplace_back();
    }
  }
}

void JsonIn::StrMap(std::string_view key, std::map<std::string, std::string>* out) {
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (v->is_null()) return out->clear();
  if (!v->is_object()) return TypeError(key, *v, "map[string]string");
  for (const auto& [k, e] : v->get_ref<const Json::object_t&>()) {
    if (e.is_string()) {
      (*out)[k] = e.get<std::string>();
    } else {
      if (!e.is_null()) TypeError(key, e, "string");
      (*out)[k] = std::string();
    }
  }
}

void JsonIn::BoolMap(std::string_view key, std::map<std::string, bool>* out) {
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (v->is_null()) return out->clear();
  if (!v->is_object()) return TypeError(key, *v, "map[string]bool");
  for (const auto& [k, e] : v->get_ref<const Json::object_t&>()) {
    if (e.is_boolean()) {
      (*out)[k] = e.get<bool>();
    } else {
      if (!e.is_null()) TypeError(key, e, "bool");
      (*out)[k] = false;
    }
  }
}

Json BoolMapJson(const std::map<std::string, bool>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

void JsonIn::Raw(std::string_view key, Json* out) {
  const Json* v = Find(key);
  if (v != nullptr) *out = *v;
}

JsonOut::JsonOut() : obj_(Json::object()) {}

void JsonOut::Str(std::string_view key, std::string_view v, bool omitempty) {
  if (omitempty && v.empty()) return;
  obj_[std::string(key)] = std::string(v);
}

void JsonOut::Int(std::string_view key, int64_t v, bool omitempty) {
  if (omitempty && v == 0) return;
  obj_[std::string(key)] = v;
}

void JsonOut::Uint(std::string_view key, uint64_t v, bool omitempty) {
  if (omitempty && v == 0) return;
  obj_[std::string(key)] = v;
}

void JsonOut::Float(std::string_view key, double v, bool omitempty) {
  if (omitempty && v == 0) return;
  obj_[std::string(key)] = v;
}

void JsonOut::Bool(std::string_view key, bool v, bool omitempty) {
  if (omitempty && !v) return;
  obj_[std::string(key)] = v;
}

void JsonOut::Dur(std::string_view key, std::chrono::nanoseconds v, bool omitempty) {
  Int(key, static_cast<int64_t>(v.count()), omitempty);
}

void JsonOut::Time(std::string_view key, const base::Time& v, bool omitzero) {
  if (omitzero && v.IsZero()) return;
  obj_[std::string(key)] = FormatRFC3339Nano(v);
}

void JsonOut::StrList(std::string_view key, const std::vector<std::string>& v, bool omitempty) {
  if (v.empty()) {
    if (!omitempty) obj_[std::string(key)] = nullptr;
    return;
  }
  obj_[std::string(key)] = v;
}

void JsonOut::StrList(std::string_view key, const std::optional<std::vector<std::string>>& v,
                      bool omitempty) {
  if (!v) return StrList(key, std::vector<std::string>(), omitempty);
  if (v->empty() && omitempty) return;
  obj_[std::string(key)] = v->empty() ? Json::array() : Json(*v);
}

void JsonOut::StrMap(std::string_view key, const std::map<std::string, std::string>& v,
                     bool omitempty) {
  if (v.empty()) {
    if (!omitempty) obj_[std::string(key)] = nullptr;
    return;
  }
  Json m = Json::object();
  for (const auto& [k, e] : v) m[k] = e;  // std::map iterates in byte order
  obj_[std::string(key)] = std::move(m);
}

void JsonOut::StrMap(std::string_view key,
                     const std::optional<std::map<std::string, std::string>>& v, bool omitempty) {
  if (!v) return StrMap(key, std::map<std::string, std::string>(), omitempty);
  if (v->empty()) {
    if (!omitempty) obj_[std::string(key)] = Json::object();
    return;
  }
  StrMap(key, *v, omitempty);
}

void JsonOut::Raw(std::string_view key, Json v, bool omitempty) {
  if (omitempty && v.is_null()) return;
  obj_[std::string(key)] = std::move(v);
}

Json JsonOut::take() {
  Json out = std::move(obj_);
  obj_ = Json::object();
  return out;
}

}  // namespace base
