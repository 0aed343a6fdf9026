/*
 * Moves records between JSON objects and C++ fields, one call per key: JsonIn reads, JsonOut
 * builds. Each JsonIn getter looks its key up through FindView, which indexes the members on the
 * first call, then checks the type and stores the value. A wrong value does not stop the reading:
 * the error goes to the outermost reader, which keeps the first one, so a caller can read all
 * fields and check once. JsonOut collects the fields in one object until take() hands it over.
 */
#include "base/json_record.h"

#include <cstring>
#include <limits>

#include "base/ascii.h"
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
  // Must come after the "[]string" test, which would otherwise be answered with the general word
  // for a list.
  if (type_name.substr(0, 2) == "[]") return "列表";
  return "对象";
}

// Reads an integral JSON number within [lo, hi]. A float (even an integral
// one) is not an integer.
bool IntIn(JsonView v, int64_t lo, int64_t hi, int64_t* out) {
  switch (v.type()) {
    case JsonView::Type::kUint: {
      unsigned long long u = v.unsigned_integer();
      // Only the upper bound is tested: the callers pass a lo below zero, which an unsigned value
      // cannot go under. For an int field 3000000000 is refused here, being above 2147483647.
      if (u > static_cast<uint64_t>(hi)) return false;
      *out = static_cast<int64_t>(u);
      return true;
    }
    case JsonView::Type::kInt: {
      int64_t i = v.integer();
      if (i < lo || i > hi) return false;
      *out = i;
      return true;
    }
    default: return false;
  }
}

// Whether two keys may be equal under simple folding. Keys whose first
// bytes are both ASCII and differ beyond case cannot be; most keys of a
// record part here, before the rune-by-rune comparison.
bool MayFoldEqual(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  auto x = static_cast<unsigned char>(a[0]), y = static_cast<unsigned char>(b[0]);
  // A byte outside ASCII settles nothing, since such a letter can fold to an ASCII one: the Kelvin
  // sign U+212A folds to k.
  if (x >= 0x80 || y >= 0x80) return true;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  return lower(x) == lower(y);
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

// Booleans and numbers are shown with their value, while strings, lists and objects are named by
// kind only, which keeps the message short whatever they hold.
std::string JsonValueWords(JsonView v) {
  switch (v.type()) {
    case JsonView::Type::kString: return "文本";
    case JsonView::Type::kBool: return v.boolean() ? "true" : "false";
    case JsonView::Type::kArray: return "列表";
    case JsonView::Type::kObject: return "对象";
    case JsonView::Type::kNull: return "null";
    case JsonView::Type::kInt:
    case JsonView::Type::kUint:
    case JsonView::Type::kFloat: return "数字 " + WriteJson(v.ToJson());
    default: return "别的值";
  }
}

namespace {

// Chinese runs straight into Chinese; a Latin word gets a blank before it.
std::string After(std::string_view lead, std::string_view word) {
  std::string out(lead);
  // A first byte under 0x80 marks a Latin word: "应是" and "整数" join directly, but "应是" and "true 或
  // false" get a blank between them.
  if (!word.empty() && static_cast<unsigned char>(word[0]) < 0x80) out += ' ';
  out += word;
  return out;
}

}  // namespace

// With where "a", expected "整数" and a string received, the text is: json: 字段 "a" 应是整数，收到的是文本. An
// empty where leaves out the part that names the field.
Error JsonShapeError(std::string_view where, std::string_view expected, JsonView got) {
  std::string at = where.empty() ? std::string() : "字段 \"" + std::string(where) + "\" ";
  return Error::New("json: " + at + After("应是", expected) + "，" + After("收到的是", JsonValueWords(got)), "json");
}

JsonIn::JsonIn(JsonView obj, std::string_view type_name) : JsonIn(obj, type_name, std::string(), nullptr) {}

// A reader with a parent passes its errors up through that pointer, so the parent must outlive it.
// The path is put before the keys that this reader's errors name.
JsonIn::JsonIn(JsonView obj, std::string_view type_name, std::string path, JsonIn* parent)
    : obj_(obj), type_name_(type_name), path_(std::move(path)), parent_(parent) {
  // A null is accepted in place of an object without an error.
  if (!obj.is_object() && !obj.is_null()) SetError(JsonShapeError("", "对象", obj));
}

JsonIn::~JsonIn() = default;

namespace {

// A tag of an ASCII key in 0..63 from its length and its first, middle and
// last letters lowered: keys equal under folding (ASCII keys fold only to
// ASCII keys of the same length, letter by letter) have the same tag.
std::uint8_t KeyTag(std::string_view k) {
  // front() and back() need at least one letter.
  if (k.empty()) return 0;
  const auto lower = [](char c) { return static_cast<std::uint32_t>(static_cast<unsigned char>(AsciiLower(c))); };
  const std::uint32_t h = static_cast<std::uint32_t>(k.size()) * 0x01000193u ^ lower(k.front()) << 16 ^
                          lower(k[k.size() / 2]) << 8 ^ lower(k.back());
  // The top 6 of the 32 bits give 0..63, a bit position in a 64-bit mask. Different keys can share
  // a tag, so an equal tag still calls for comparing the keys.
  return static_cast<std::uint8_t>((h * 0x9E3779B1u) >> 26);
}

}  // namespace

// Fills members_ and two masks: tags_ has the bit of each tag seen, shared_tags_ the bit of each
// tag seen more than once. Two members "id" and "ID" have the same tag, so the second sets the
// shared bit and FindView scans all members for that key.
void JsonIn::Gather() const {
  gathered_ = true;
  members_.reserve(obj_.size());
  obj_.ForEachMemberAsWritten([&](std::string_view k, JsonView v) {
    const bool ascii = IsAscii(k);
    const std::uint8_t tag = ascii ? KeyTag(k) : 0;
    members_.push_back({k, v, ascii, tag});
    // The 0 stored for such a key is no real tag and stays out of the masks; all_ascii_ turns the
    // tags off for the whole object.
    if (!ascii) {
      all_ascii_ = false;
      return;
    }
    const std::uint64_t bit = std::uint64_t{1} << tag;
    if ((tags_ & bit) != 0) shared_tags_ |= bit;
    tags_ |= bit;
  });
}

// Finds a member by its key under folding, or returns a missing view. The tags answer most
// lookups; a shared tag or a key outside ASCII leads to the full scan below. An exact spelling is
// not preferred to one that only folds to the key.
JsonView JsonIn::FindView(std::string_view key) const {
  if (!gathered_) Gather();
  // ASCII texts fold to ASCII texts of the same length: an ASCII key of
  // another length or first letter cannot match, and most keys part there.
  const bool ascii_key = IsAscii(key);
  const std::uint8_t tag = ascii_key ? KeyTag(key) : 0;
  // One member key outside ASCII is enough to rule the tags out, as it may fold to the ASCII key
  // and has no tag to show it.
  const bool by_tag = ascii_key && all_ascii_;
  if (by_tag) {
    const std::uint64_t bit = std::uint64_t{1} << tag;
    if ((tags_ & bit) == 0) return JsonView();
    if ((shared_tags_ & bit) == 0) {
      // One member has the tag: it matches or nothing does.
      const std::size_t n = members_.size();
      // Starts just after the last member found and wraps around, so fields asked for in the order
      // they were written are each found at the first step. With 3 members and next_ at 2 the
      // order is 2, 0, 1.
      for (std::size_t i = 0, at = next_; i < n; ++i, at = at + 1 == n ? 0 : at + 1) {
        const Member& m = members_[at];
        if (m.tag != tag) continue;
        // The only member with this tag has another key, so no other member can match either.
        if (m.key != key && !(m.key.size() == key.size() && EqualFold(m.key, key))) return JsonView();
        next_ = at + 1 == n ? 0 : at + 1;
        return m.value;
      }
      return JsonView();
    }
  }
  const char first = key.empty() ? '\0' : AsciiLower(key[0]);
  // The last matching key in the object as the ordered document holds it:
  // a key written twice keeps its first place and takes its last value.
  JsonView found;
  std::string_view found_key;
  std::vector<std::string_view> passed;  // matching keys found earlier
  for (const Member& m : members_) {
    const std::string_view k = m.key;
    if (by_tag && m.tag != tag) continue;
    if (k != key) {
      // k[0] is read only when the sizes are equal; two different keys of equal size are not
      // empty.
      if (ascii_key && m.ascii && (k.size() != key.size() || AsciiLower(k[0]) != first)) continue;
      if (!(MayFoldEqual(k, key) && EqualFold(k, key))) continue;
    }
    // Looking up "a" in {"a":1,"A":2,"a":3}: 1 is taken, then "A" replaces it and "a" goes to
    // passed, so the last member is skipped and the result is 2. In {"a":1,"A":2,"A":3} the last
    // member repeats found_key and the result is 3.
    if (found.missing() || k == found_key) {
      found = m.value;
      found_key = k;
      continue;
    }
    bool seen = false;
    for (std::string_view p : passed) seen = seen || p == k;
    if (seen) continue;
    passed.push_back(found_key);
    found = m.value;
    found_key = k;
  }
  return found;
}

const Json* JsonIn::Find(std::string_view key) const {
  JsonView v = FindView(key);
  if (v.missing() || v.json() != nullptr) return v.json();
  // A value of the fast reader's document: copied once, kept as long as the reader.
  kept_.push_back(std::make_unique<Json>(v.ToJson()));
  return kept_.back().get();
}

// Under the path "a.b" the key "c" becomes "a.b.c"; with no path it stays "c".
std::string JsonIn::Path(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

// Climbs to the reader without a parent, so err_ is set only there. Later errors are dropped, and
// the one reported is the first met in the order of the calls.
void JsonIn::SetError(Error e) {
  if (parent_ != nullptr) return parent_->SetError(std::move(e));
  if (err_.ok()) err_ = std::move(e);
}

void JsonIn::TypeError(std::string_view key, JsonView value, std::string_view type_name) {
  SetError(JsonShapeError(Path(key), ExpectedWords(type_name), value));
}

// A number out of range gets the same message as a value of the wrong type.
void JsonIn::NumberError(std::string_view key, JsonView value, std::string_view type_name) {
  TypeError(key, value, type_name);
}

// The scalar getters share this pattern: an absent member leaves *out as it was, so a default set
// before the call survives, and so does a wrong value, which also records an error.
void JsonIn::Str(std::string_view key, std::string* out) {
  JsonView v = FindView(key);
  if (v.absent()) return;
  if (!v.is_string()) return TypeError(key, v, "string");
  out->assign(v.str());
}

void JsonIn::Int(std::string_view key, int64_t* out) {
  JsonView v = FindView(key);
  if (v.absent()) return;
  int64_t i;
  if (!IntIn(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &i)) {
    return NumberError(key, v, "int64");
  }
  *out = i;
}

void JsonIn::Int(std::string_view key, int* out) {
  JsonView v = FindView(key);
  if (v.absent()) return;
  int64_t i;
  // The limits are those of int, so the cast below loses nothing.
  if (!IntIn(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &i)) {
    return NumberError(key, v, "int");
  }
  *out = static_cast<int>(i);
}

void JsonIn::Uint(std::string_view key, uint64_t* out) {
  JsonView v = FindView(key);
  if (v.absent()) return;
  // A whole number may be held as either integer type, so a signed one is taken too unless it is
  // negative; -1 is an error.
  if (v.type() == JsonView::Type::kUint) {
    *out = v.unsigned_integer();
  } else if (v.type() == JsonView::Type::kInt && v.integer() >= 0) {
    *out = static_cast<uint64_t>(v.integer());
  } else {
    NumberError(key, v, "uint64");
  }
}

void JsonIn::Float(std::string_view key, double* out) {
  JsonView v = FindView(key);
  if (v.absent()) return;
  if (!v.is_number()) return TypeError(key, v, "float64");
  *out = v.number();
}

void JsonIn::Bool(std::string_view key, bool* out) {
  JsonView v = FindView(key);
  if (v.absent()) return;
  if (!v.is_boolean()) return TypeError(key, v, "bool");
  *out = v.boolean();
}

// The number is a count of nanoseconds: 1500000000 is one and a half seconds.
void JsonIn::Dur(std::string_view key, std::chrono::nanoseconds* out) {
  JsonView v = FindView(key);
  if (v.absent()) return;
  int64_t i;
  if (!IntIn(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &i)) {
    return NumberError(key, v, "time.Duration");
  }
  *out = std::chrono::nanoseconds(i);
}

void JsonIn::Time(std::string_view key, base::Time* out) {
  JsonView v = FindView(key);
  if (v.absent()) return;
  if (!v.is_string()) return TypeError(key, v, "time.Time");
  auto t = ParseRFC3339(v.str());
  if (!t.ok()) {
    // Text that does not parse has the right JSON type, so the message carries the parser's reason
    // instead of the type received.
    return SetError(Error::New("json: 字段 \"" + Path(key) + "\" 应是 RFC 3339 时间文本：" + t.error().message(),
                               "json"));
  }
  *out = *t;
}

// A missing key keeps the old list and null empties it. The list is cleared only after the type
// check, so a value that is not a list leaves it alone too.
void JsonIn::StrList(std::string_view key, std::vector<std::string>* out) {
  JsonView v = FindView(key);
  if (v.missing()) return;
  if (v.is_null()) return out->clear();
  if (!v.is_array()) return TypeError(key, v, "[]string");
  out->clear();
  out->reserve(v.size());
  for (JsonView e : v) {
    if (e.is_string()) {
      out->emplace_back(e.str());
    } else {
      // Elements that are not strings become empty strings, so the others keep their positions:
      // ["a",null,3] gives "a", "", "" and one error, for the 3. The error names the list's key,
      // not the position.
      if (!e.is_null()) TypeError(key, e, "string");
      out->emplace_back();
    }
  }
}

// Unlike StrList this adds to what the map holds: with "a" already in *out, reading {"b":"2"}
// leaves both keys, and a key present in both takes the new value. Only null empties the map.
void JsonIn::StrMap(std::string_view key, std::map<std::string, std::string>* out) {
  JsonView v = FindView(key);
  if (v.missing()) return;
  if (v.is_null()) return out->clear();
  if (!v.is_object()) return TypeError(key, v, "map[string]string");
  v.ForEachMember([&](std::string_view k, JsonView e) {
    if (e.is_string()) {
      (*out)[std::string(k)] = std::string(e.str());
    } else {
      if (!e.is_null()) TypeError(key, e, "string");
      (*out)[std::string(k)] = std::string();
    }
  });
}

// Merges as StrMap does. A null entry is stored as false without an error, any other value that is
// not a boolean as false with one.
void JsonIn::BoolMap(std::string_view key, std::map<std::string, bool>* out) {
  JsonView v = FindView(key);
  if (v.missing()) return;
  if (v.is_null()) return out->clear();
  if (!v.is_object()) return TypeError(key, v, "map[string]bool");
  v.ForEachMember([&](std::string_view k, JsonView e) {
    if (e.is_boolean()) {
      (*out)[std::string(k)] = e.boolean();
    } else {
      if (!e.is_null()) TypeError(key, e, "bool");
      (*out)[std::string(k)] = false;
    }
  });
}

Json BoolMapJson(const std::map<std::string, bool>& m) {
  // Made an object at once, so that an empty map gives {} and not null.
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// A null is copied as a value here; only a missing key leaves *out alone.
void JsonIn::Raw(std::string_view key, Json* out) {
  JsonView v = FindView(key);
  if (!v.missing()) *out = v.ToJson();
}

JsonOut::JsonOut() : obj_(Json::object()) {}

// Writing a key again replaces its value. With omitempty an empty value writes nothing, so an
// earlier value of the key would stay.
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
  // Negative zero compares equal to 0 and is left out as well.
  if (omitempty && v == 0) return;
  obj_[std::string(key)] = v;
}

void JsonOut::Bool(std::string_view key, bool v, bool omitempty) {
  if (omitempty && !v) return;
  obj_[std::string(key)] = v;
}

// Written as a plain count of nanoseconds, the form JsonIn::Dur reads.
void JsonOut::Dur(std::string_view key, std::chrono::nanoseconds v, bool omitempty) {
  Int(key, static_cast<int64_t>(v.count()), omitempty);
}

void JsonOut::Time(std::string_view key, const base::Time& v, bool omitzero) {
  if (omitzero && v.IsZero()) return;
  obj_[std::string(key)] = FormatRFC3339Nano(v);
}

// An empty vector is written as null, not as []; the overload for an optional can tell the two
// apart.
void JsonOut::StrList(std::string_view key, const std::vector<std::string>& v, bool omitempty) {
  if (v.empty()) {
    if (!omitempty) obj_[std::string(key)] = nullptr;
    return;
  }
  obj_[std::string(key)] = v;
}

// Without omitempty, nullopt gives null and an empty list gives []; with it both are left out.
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

// Keeps nullopt and an empty map apart as the list overload does: null for the first, {} for the
// second.
void JsonOut::StrMap(std::string_view key,
                     const std::optional<std::map<std::string, std::string>>& v, bool omitempty) {
  if (!v) return StrMap(key, std::map<std::string, std::string>(), omitempty);
  if (v->empty()) {
    if (!omitempty) obj_[std::string(key)] = Json::object();
    return;
  }
  StrMap(key, *v, omitempty);
}

// Here omitempty leaves out null only; an empty string, list or object is still written.
void JsonOut::Raw(std::string_view key, Json v, bool omitempty) {
  if (omitempty && v.is_null()) return;
  obj_[std::string(key)] = std::move(v);
}

Json JsonOut::take() {
  Json out = std::move(obj_);
  // A moved-from value should not be relied on, so a new object is set and the builder can be
  // filled again.
  obj_ = Json::object();
  return out;
}

}  // namespace base
