// Decoding records of a few fixed fields (journal lines and the like) in
// one pass over the object's members, with the rules of the record reader
// (base/json_record.h) but without its member list and key lookups.
//
// The reader matches a key exactly or else case-insensitively, and with
// several matching keys takes the last one in the object's order. Where
// only exact keys match, that is the last value written under the field's
// name, which Scan finds. Where case folding could make a difference (a key
// that equals a field name only when folded, or a key with bytes outside
// ASCII, which may fold onto one), Scan returns false and the caller decodes
// the record with the record reader instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json_fast.h"
#include "base/timefmt.h"

namespace base {

class FlatFields {
 public:
  // Distinct, non-empty, lower-case ASCII names, at most 64 (string
  // literals: the names are kept as views).
  FlatFields(std::initializer_list<std::string_view> names);

  std::size_t size() const { return size_; }

  // Sets out[i] (out has size() views) to the value under the i-th name, a
  // missing view when there is none. False when `obj` is not an object or
  // when one of its keys may match a field only under case folding.
  bool Scan(JsonView obj, JsonView* out) const;

 private:
  static std::size_t Slot(std::size_t len, char first) {
    return (len * 7 + static_cast<unsigned char>(first)) & 63;
  }
  std::array<std::string_view, 64> names_{};
  std::size_t size_ = 0;
  // Names by length and first letter (lowered): a bit per name.
  std::array<std::uint64_t, 64> slots_{};
};

// The record reader's conversions. A missing or null value leaves *out as it
// is and counts as read; a value of another type returns false.
bool FlatStr(JsonView v, std::string* out);
// An integral number within int64 (a float, even an integral one, is not).
bool FlatInt(JsonView v, std::int64_t* out);
bool FlatBool(JsonView v, bool* out);
// An RFC 3339 text.
bool FlatTime(JsonView v, Time* out);

}  // namespace base
