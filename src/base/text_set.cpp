/*
 * Stores texts back to back in one buffer and finds them through a hash table of 64-bit slots,
 * probed linearly. Insert grows the table first, then searches, then appends the text and fills
 * the empty slot the search returned. Nothing is removed, so a probe may stop at the first empty
 * slot.
 */
#include "base/text_set.h"

#include <cstring>
#include <functional>

namespace base {

namespace {

constexpr int kTagShift = 48;
constexpr std::uint64_t kPlaceMask = (std::uint64_t{1} << kTagShift) - 1;

std::uint64_t HashOf(std::string_view s) noexcept {
  // Mixed again so that the top bits (the tag) and the low bits (the slot)
  // both vary on 32-bit hashes too.
  std::uint64_t h = std::hash<std::string_view>{}(s);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

std::uint64_t TagOf(std::uint64_t hash) noexcept { return hash >> kTagShift << kTagShift; }

}  // namespace

std::string_view TextSet::At(std::uint64_t slot) const noexcept {
  // Undoes the plus one that keeps a text at offset 0 from looking like an empty slot.
  const std::size_t at = static_cast<std::size_t>((slot & kPlaceMask) - 1);
  std::uint64_t len;
  // Copied out because a length can start at an unaligned offset: after "abc" the next one starts
  // at byte 11.
  std::memcpy(&len, bytes_.data() + at, sizeof len);
  return {bytes_.data() + at + sizeof len, static_cast<std::size_t>(len)};
}

std::size_t TextSet::Find(std::string_view s, std::uint64_t hash) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = TagOf(hash);
  // Ends only because Insert keeps at least half the slots empty. The table must not be empty, as
  // the mask would then be meaningless.
  for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0 || ((slot & ~kPlaceMask) == tag && At(slot) == s)) return i;
  }
}

bool TextSet::Contains(std::string_view s) const {
  if (slots_.empty()) return false;
  return slots_[Find(s, HashOf(s))] != 0;
}

bool TextSet::Insert(std::string_view s) {
  // With 64 slots the 33rd text doubles the table, since 33 * 2 exceeds 64.
  if ((size_ + 1) * 2 > slots_.size()) Grow();
  const std::uint64_t hash = HashOf(s);
  const std::size_t i = Find(s, hash);
  if (slots_[i] != 0) return false;
  // Places fit the 48 bits below the tag: no buffer gets that large.
  const std::uint64_t place = bytes_.size() + 1;
  const std::uint64_t len = s.size();
  bytes_.append(reinterpret_cast<const char*>(&len), sizeof len);
  bytes_.append(s);
  slots_[i] = TagOf(hash) | place;
  ++size_;
  return true;
}

void TextSet::Grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::uint64_t slot : old) {
    if (slot == 0) continue;
    // The slot keeps just 16 bits of the hash, so it is computed again from the text. The slot
    // value itself does not depend on the table's size and moves unchanged.
    std::size_t i = static_cast<std::size_t>(HashOf(At(slot))) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

}  // namespace base
