// A set of texts held in one buffer: adding a text costs no allocation of
// its own, so that a long stream can remember every id it has seen (tool
// calls, parts) without a heap node per id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class TextSet {
 public:
  // Adds `s`; false when it was there already.
  bool Insert(std::string_view s);
  bool Contains(std::string_view s) const;
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  // The slot holding `s`, or the empty slot where it would go.
  std::size_t Find(std::string_view s, std::uint64_t hash) const noexcept;
  std::string_view At(std::uint64_t slot) const noexcept;
  void Grow();

  // Each text as its length (8 bytes) and its bytes.
  std::string bytes_;
  // Open addressing, a power of two of slots: 0 is empty; otherwise the top
  // 16 bits of the text's hash above its place in bytes_ plus one.
  std::vector<std::uint64_t> slots_;
  std::size_t size_ = 0;
};

}  // namespace base
