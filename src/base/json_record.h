// Records (plain structs) to and from JSON objects, following the record
// decoder our stored files and the gateway use:
//  - fields are matched by key, an exact match or else a case-insensitive
//    one (simple folding); with several matching keys the last one wins;
//  - unknown keys are ignored;
//  - a value of the wrong type leaves the field unchanged and is reported,
//    the first such error (in the order the fields are read) being kept,
//    while the other fields still decode; the error says what was wrong in
//    the document:
//      json: 字段 "pid" 应是整数，收到的是文本
//  - null leaves scalar fields and nested records unchanged, and empties
//    lists and maps (a "nil" list or map);
//  - a JSON object decoded into a map adds to what the map holds.
// The writer inserts fields in the order of the calls. A list or map that is
// empty writes null (a nil list); pass a std::optional to tell nil (nullopt,
// null) from empty ([] / {}). omitempty leaves out false, 0, "", empty lists
// and maps, and null raw values. Durations are integers of nanoseconds;
// times are RFC 3339 texts.
//
// Example:
//   struct Owner { int64_t pid = 0; std::string host; std::vector<std::string> tags; };
//
//   void DecodeOwner(base::JsonIn& in, Owner* o) {
//     in.Int("pid", &o->pid);
//     in.Str("host", &o->host);
//     in.StrList("tags", &o->tags);
//   }
//   base::Error ReadOwner(const base::Json& j, Owner* o) {
//     base::JsonIn in(j, "Owner");
//     DecodeOwner(in, o);
//     return in.error();
//   }
//   base::Json EncodeOwner(const Owner& o) {
//     base::JsonOut out;
//     out.Int("pid", o.pid);
//     out.Str("host", o.host, /*omitempty=*/true);
//     out.StrList("tags", o.tags);  // [] when empty? pass std::optional
//     return out.take();
//   }
//   // Nested: in.Obj("owner", "Owner", &rec.owner, DecodeOwner);
//   //         out.Raw("owner", EncodeOwner(rec.owner));
//   //         in.List("owners", "Owner", &rec.owners, DecodeOwner);
//   //         out.List("owners", rec.owners, EncodeOwner);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fast.h"
#include "base/timefmt.h"

namespace base {

// A value in words, as decoding errors name it: "文本", "数字 1.5", "true",
// "列表", "对象", "null".
std::string JsonValueWords(JsonView v);
// The error of a value that does not have the expected shape, naming where
// it is (a key path, or empty for the document itself):
//   json: 字段 "runs.at" 应是 RFC 3339 时间文本，收到的是数字 5
Error JsonShapeError(std::string_view where, std::string_view expected, JsonView got);

class JsonIn {
 public:
  // obj is the record's JSON value, in an ordered document or in one of
  // the fast reader (base/json_fast.h); the document must outlive the
  // reader. type_name names the record in errors. A value that is neither
  // an object nor null is reported and nothing is read from it.
  JsonIn(JsonView obj, std::string_view type_name);
  JsonIn(const JsonIn&) = delete;
  JsonIn& operator=(const JsonIn&) = delete;
  ~JsonIn();

  void Str(std::string_view key, std::string* out);
  void Int(std::string_view key, int64_t* out);
  void Int(std::string_view key, int* out);
  void Uint(std::string_view key, uint64_t* out);
  void Float(std::string_view key, double* out);
  void Bool(std::string_view key, bool* out);
  // An integer of nanoseconds.
  void Dur(std::string_view key, std::chrono::nanoseconds* out);
  // An RFC 3339 text (with or without fraction).
  void Time(std::string_view key, base::Time* out);
  void StrList(std::string_view key, std::vector<std::string>* out);
  void StrMap(std::string_view key, std::map<std::string, std::string>* out);
  void BoolMap(std::string_view key, std::map<std::string, bool>* out);
  // Any value, kept as it is (null included).
  void Raw(std::string_view key, Json* out);

  // A nested record; decode(JsonIn&, T*) reads its fields.
  template <class T, class F>
  void Obj(std::string_view key, std::string_view type_name, T* out, F decode) {
    JsonView v = FindView(key);
    if (v.absent()) return;
    if (!v.is_object()) return TypeError(key, v, type_name);
    JsonIn sub(v, type_name, Path(key), this);
    decode(sub, out);
  }
  // A list of records, each decoded from a fresh T.
  template <class T, class F>
  void List(std::string_view key, std::string_view type_name, std::vector<T>* out, F decode) {
    JsonView v = FindView(key);
    if (v.missing()) return;
    if (v.is_null()) return out->clear();
    if (!v.is_array()) return TypeError(key, v, "[]" + std::string(type_name));
    out->clear();
    for (JsonView e : v) {
      T item{};
      if (e.is_object()) {
        JsonIn sub(e, type_name, Path(key), this);
        decode(sub, &item);
      } else if (!e.is_null()) {
        TypeError(key, e, type_name);
      }
      out->push_back(std::move(item));
    }
  }
  // A map of records keyed by text; entries are added to the map.
  template <class T, class F>
  void Map(std::string_view key, std::string_view type_name, std::map<std::string, T>* out,
           F decode) {
    JsonView v = FindView(key);
    if (v.missing()) return;
    if (v.is_null()) return out->clear();
    if (!v.is_object()) return TypeError(key, v, "map[string]" + std::string(type_name));
    v.ForEachMember([&](std::string_view k, JsonView e) {
      T item{};
      if (e.is_object()) {
        JsonIn sub(e, type_name, Path(key), this);
        decode(sub, &item);
      } else if (!e.is_null()) {
        TypeError(key, e, type_name);
      }
      (*out)[std::string(k)] = std::move(item);
    });
  }

  // The value under key (exact or case-insensitive match, the last one in
  // the object), or a missing view when there is none.
  JsonView FindView(std::string_view key) const;
  // The same as an ordered document node, or nullptr when there is none. A
  // value of the fast reader's document is copied once and kept as long as
  // the reader; prefer FindView.
  const Json* Find(std::string_view key) const;
  // Reports that the value under key cannot go into a field of type_name
  // (for fields decoded by hand). Only the first error is kept.
  void TypeError(std::string_view key, JsonView value, std::string_view type_name);

  // The first error met, or no error.
  const Error& error() const { return err_; }

 private:
  JsonIn(JsonView obj, std::string_view type_name, std::string path, JsonIn* parent);
  std::string Path(std::string_view key) const;
  // For numeric fields: a number that does not fit is named with its value.
  void NumberError(std::string_view key, JsonView value, std::string_view type_name);
  void SetError(Error e);

  JsonView obj_;
  // The object's members as written, gathered at the first lookup: records
  // look up dozens of fields, each once.
  struct Member {
    std::string_view key;
    JsonView value;
    bool ascii;
    std::uint8_t tag;  // of an ASCII key: see KeyTag in json_record.cpp
  };
  void Gather() const;
  mutable std::vector<Member> members_;
  mutable bool gathered_ = false;
  // When every key is ASCII, a lookup of an ASCII key looks only at the
  // members with its tag: the tags present, those held by more than one
  // member, and where the last lookup found its member (records read their
  // fields mostly in the order they are written).
  mutable bool all_ascii_ = true;
  mutable std::uint64_t tags_ = 0, shared_tags_ = 0;
  mutable std::size_t next_ = 0;
  mutable std::vector<std::unique_ptr<Json>> kept_;  // what Find copied
  std::string type_name_;
  std::string path_;  // keys from the outermost record, dot-separated
  JsonIn* parent_ = nullptr;
  Error err_;
};

// A map of switches as a JSON object (keys sorted, as the map holds them).
Json BoolMapJson(const std::map<std::string, bool>& m);

class JsonOut {
 public:
  JsonOut();

  void Str(std::string_view key, std::string_view v, bool omitempty = false);
  void Int(std::string_view key, int64_t v, bool omitempty = false);
  void Uint(std::string_view key, uint64_t v, bool omitempty = false);
  void Float(std::string_view key, double v, bool omitempty = false);
  void Bool(std::string_view key, bool v, bool omitempty = false);
  void Dur(std::string_view key, std::chrono::nanoseconds v, bool omitempty = false);
  // RFC 3339 with the fraction trimmed ("0001-01-01T00:00:00Z" for the zero
  // time); omitzero leaves out the zero time.
  void Time(std::string_view key, const base::Time& v, bool omitzero = false);
  // Empty writes null.
  void StrList(std::string_view key, const std::vector<std::string>& v, bool omitempty = false);
  // nullopt writes null, empty writes [].
  void StrList(std::string_view key, const std::optional<std::vector<std::string>>& v,
               bool omitempty = false);
  // Keys in sorted order; empty writes null.
  void StrMap(std::string_view key, const std::map<std::string, std::string>& v,
              bool omitempty = false);
  void StrMap(std::string_view key, const std::optional<std::map<std::string, std::string>>& v,
              bool omitempty = false);
  // Any value (a nested record's take(), for one); omitempty leaves out null.
  void Raw(std::string_view key, Json v, bool omitempty = false);
  // A list of records, each written by encode(const T&) -> Json; empty
  // writes null.
  template <class T, class F>
  void List(std::string_view key, const std::vector<T>& v, F encode, bool omitempty = false) {
    if (v.empty()) {
      if (!omitempty) Raw(key, Json());
      return;
    }
    Json a = Json::array();
    for (const T& e : v) a.push_back(encode(e));
    Raw(key, std::move(a));
  }

  // The object built so far; the writer is left empty.
  Json take();

 private:
  Json obj_;
};

}  // namespace base
