/*
 * Finds the values of a fixed set of names in a JSON object and converts them to C++ types. The
 * constructor files each name in one of 64 slots by length and first letter, so Scan compares a
 * key only with the names in its slot. Callers run Scan first and pass the resulting views to the
 * converters.
 */
#include "base/flat_record.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/ascii.h"

namespace base {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// `name` is lower-case ASCII and as long as `key`.
bool FoldsTo(std::string_view key, std::string_view name) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (Lower(key[i]) != name[i]) return false;
  }
  return true;
}

}  // namespace

FlatFields::FlatFields(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    // Each name owns one bit of a 64-bit mask, so names past the 64th are dropped.
    if (size_ == names_.size()) break;
    names_[size_++] = name;
  }
  for (std::size_t i = 0; i < size_; ++i) {
    if (names_[i].empty()) continue;
    // For "id" at index 0, 2*7 + 105 = 119, and 119 & 63 = 55, so bit 0 is set in slot 55.
    slots_[Slot(names_[i].size(), names_[i][0])] |= std::uint64_t{1} << i;
  }
}

bool FlatFields::Scan(JsonView obj, JsonView* out) const {
  std::fill_n(out, size_, JsonView());
  if (!obj.is_object()) return false;
  bool plain = true;
  obj.ForEachMemberAsWritten([&](std::string_view key, JsonView value) {
    // Returning only skips this member, so `plain` makes the remaining calls do nothing. The empty
    // key must go before key[0] is read.
    if (!plain || key.empty()) return;
    if (!IsAscii(key)) {
      plain = false;
      return;
    }
    // Visits the set bits from the lowest, clearing one each round.
    for (std::uint64_t bits = slots_[Slot(key.size(), Lower(key[0]))]; bits != 0; bits &= bits - 1) {
      const auto i = static_cast<std::size_t>(__builtin_ctzll(bits));
      const std::string_view name = names_[i];
      // Different lengths can share a slot, and FoldsTo relies on equal ones.
      if (name.size() != key.size()) continue;
      if (key == name) {
        out[i] = value;  // a key written again: its last value
        return;
      }
      if (FoldsTo(key, name)) {
        plain = false;
        return;
      }
    }
  });
  return plain;
}

bool FlatStr(JsonView v, std::string* out) {
  if (v.absent()) return true;
  if (!v.is_string()) return false;
  out->assign(v.str());
  return true;
}

bool FlatInt(JsonView v, std::int64_t* out) {
  switch (v.type()) {
    case JsonView::Type::kMissing:
    case JsonView::Type::kNull: return true;
    case JsonView::Type::kUint: {
      const unsigned long long u = v.unsigned_integer();
      // 9223372036854775808 would not fit in int64, so it is refused before the cast.
      if (u > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) return false;
      *out = static_cast<std::int64_t>(u);
      return true;
    }
    case JsonView::Type::kInt: *out = v.integer(); return true;
    default: return false;
  }
}

bool FlatBool(JsonView v, bool* out) {
  if (v.absent()) return true;
  if (!v.is_boolean()) return false;
  *out = v.boolean();
  return true;
}

bool FlatTime(JsonView v, Time* out) {
  if (v.absent()) return true;
  if (!v.is_string()) return false;
  auto t = ParseRFC3339(v.str());
  if (!t.ok()) return false;
  *out = *t;
  return true;
}

}  // namespace base
