// Typed field reads from decoded JSON events, strict the way a record
// decoder is: a missing or null field keeps the zero value, a field of the
// wrong type fails the whole record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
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
// The same for a line inside `buffer` (a whole output), read where it lies.
std::optional<base::JsonDoc> DecodeObjectInside(std::string_view line, std::string_view buffer);

bool Str(base::JsonView obj, std::string_view key, std::string* out);
// The same without a copy: *out looks into the document.
bool Str(base::JsonView obj, std::string_view key, std::string_view* out);
bool Int(base::JsonView obj, std::string_view key, long long* out);
bool OptInt(base::JsonView obj, std::string_view key, std::optional<long long>* out);
bool Real(base::JsonView obj, std::string_view key, double* out);
bool OptBool(base::JsonView obj, std::string_view key, std::optional<bool>* out);
bool StrList(base::JsonView obj, std::string_view key, std::vector<std::string>* out);
// The values of the fields named by `keys`, read in one pass over the
// object: f[i] is what obj[keys[i]] gives (the last value of a repeated
// key; missing when absent or when obj is not an object). Only the fields
// found are stored, so a set of many keys costs nothing to start.
template <std::size_t N>
class FieldValues {
  static_assert(N <= 32);

 public:
  base::JsonView operator[](std::size_t i) const noexcept {
    return (found_ >> i) & 1U ? slots_[i].view : base::JsonView();
  }
  void Set(std::size_t i, base::JsonView v) noexcept {
    slots_[i].view = v;
    found_ |= std::uint32_t{1} << i;
  }

 private:
  union Slot {
    Slot() noexcept {}
    base::JsonView view;
  };
  std::uint32_t found_ = 0;
  Slot slots_[N];
};

template <std::size_t N>
FieldValues<N> Fields(base::JsonView obj, const std::array<std::string_view, N>& keys) {
  FieldValues<N> out;
  obj.ForEachMemberAsWritten([&](std::string_view k, base::JsonView v) {
    for (std::size_t i = 0; i < N; ++i) {
      if (k == keys[i]) {
        out.Set(i, v);
        return;
      }
    }
  });
  return out;
}
// The same checks as above on a value already found (by Fields).
inline bool StrOf(base::JsonView f, std::string_view* out) {
  if (f.absent()) return true;
  if (!f.is_string()) return false;
  *out = f.str();
  return true;
}
bool IntOf(base::JsonView f, long long* out);
bool RealOf(base::JsonView f, double* out);
bool OptBoolOf(base::JsonView f, std::optional<bool>* out);
bool OptIntOf(base::JsonView f, std::optional<long long>* out);
// Whether a JSON line may hold one of `words` as a string (key or value):
// one of them written in quotes as it is, or a backslash before a "u"
// anywhere (a \u escape is the only escape that can spell a byte other
// than a quote, a backslash, a slash or a control character). False means
// no string of the line is one of them. The words must hold none of those
// four and must not be empty.
bool MayHoldString(std::string_view line, std::initializer_list<std::string_view> words);
// The raw value of a field (null when missing).
base::Json Raw(base::JsonView obj, std::string_view key);
// Whether the field is absent or null.
bool Absent(base::JsonView obj, std::string_view key);

}  // namespace runtimes::ej
