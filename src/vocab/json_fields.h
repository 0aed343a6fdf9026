// Decoding helpers for the records shared with the gateway, on top of the
// record reader of base/json_record.h: the field kinds it leaves to callers
// (times, optional values, lists and optional nested records decoded by a
// record's own FromJson). A missing key or null leaves the zero value; a
// value of the wrong type is reported as the reader's first error. Nothing
// here throws. Included by .cpp files only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fast.h"
#include "base/json_record.h"
#include "base/timefmt.h"

namespace vocab::jf {

class Reader {
 public:
  // `record` names the record in error texts ("CommandPayload").
  // `j` may lie in an ordered document or in one of the fast reader.
  Reader(base::JsonView j, std::string_view record) : in_(j, record) {}

  void Str(const char* key, std::string* out) { in_.Str(key, out); }
  void Int(const char* key, int64_t* out) { in_.Int(key, out); }
  void Int(const char* key, int* out) { in_.Int(key, out); }
  void Bool(const char* key, bool* out) { in_.Bool(key, out); }
  void Float(const char* key, double* out) { in_.Float(key, out); }
  void StrList(const char* key, std::vector<std::string>* out) { in_.StrList(key, out); }
  void StrMap(const char* key, std::map<std::string, std::string>* out) { in_.StrMap(key, out); }
  void Time(const char* key, base::Time* out);
  void OptTime(const char* key, std::optional<base::Time>* out);
  void OptBool(const char* key, std::optional<bool>* out);
  // Absent for a missing key or null; present (possibly empty) otherwise.
  void OptStrList(const char* key, std::optional<std::vector<std::string>>* out);

  // A list of records, each decoded by `one`; a null element gives the zero record.
  template <class T>
  void List(const char* key, std::vector<T>* out, base::Error (*one)(base::JsonView, T*)) {
    base::JsonView v = in_.FindView(key);
    if (v.absent()) return;
    if (!v.is_array()) return in_.TypeError(key, v, "array");
    std::vector<T> items;
    items.reserve(v.size());
    for (base::JsonView e : v) {
      T item{};
      if (base::Error err = one(e, &item)) return Fail(err);
      items.push_back(std::move(item));
    }
    *out = std::move(items);
  }

  // A list of records that may be absent (missing key or null).
  template <class T>
  void OptList(const char* key, std::optional<std::vector<T>>* out, base::Error (*one)(base::JsonView, T*)) {
    if (in_.FindView(key).absent()) return;
    std::vector<T> items;
    List(key, &items, one);
    if (error().ok()) *out = std::move(items);
  }

  // An optional nested record.
  template <class T>
  void Opt(const char* key, std::optional<T>* out, base::Error (*one)(base::JsonView, T*)) {
    base::JsonView v = in_.FindView(key);
    if (v.absent()) return;
    T item{};
    if (base::Error err = one(v, &item)) return Fail(err);
    *out = std::move(item);
  }

  // The first error met, or no error.
  const base::Error& error() const { return err_ ? err_ : in_.error(); }

 private:
  void Fail(const base::Error& err) {
    if (!err_ && in_.error().ok()) err_ = err;
  }

  base::JsonIn in_;
  base::Error err_;  // errors of nested records and times
};

// The JSON type name used in decoding errors ("string", "number", ...).
std::string TypeName(base::JsonView v);

// Checks that a record's value is an object (or null, which decodes to the
// zero record); sets *is_null for null.
base::Error ExpectObject(base::JsonView j, std::string_view record, bool* is_null);

// Times as the gateway writes them: RFC 3339 with the fraction trimmed.
base::Json TimeJson(const base::Time& t);
base::Json StrList(const std::vector<std::string>& v);

}  // namespace vocab::jf
