// The progress items of one output line, in a list the reader of a stream
// keeps from line to line: Clear() forgets the items but keeps their room
// (the list's and each item's texts), so a line's items are written into
// texts that earlier lines already sized and reading a line allocates only
// where a text outgrows them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vocab/progress_item.h"

namespace runtimes {

class ProgressList {
 public:
  using Item = vocab::ProgressItem;

  // No items; the room stays, except a text's room beyond kKeepAtMost (a
  // long path or pattern read once is not held for the rest of the run).
  static constexpr std::size_t kKeepAtMost = 64u << 10;
  void Clear() {
    for (std::size_t i = 0; i < size_; ++i) {
      for (std::string* t : {&items_[i].kind, &items_[i].action, &items_[i].detail}) {
        if (t->capacity() > kKeepAtMost) std::string().swap(*t);
      }
    }
    size_ = 0;
  }

  // A new last item with empty texts, to be written in place.
  Item& Add() {
    if (size_ == items_.size()) items_.emplace_back();
    Item& it = items_[size_++];
    it.kind.clear();
    it.action.clear();
    it.detail.clear();
    return it;
  }
  Item& Add(std::string_view kind, std::string_view action, std::string_view detail) {
    Item& it = Add();
    it.kind.assign(kind);
    it.action.assign(action);
    it.detail.assign(detail);
    return it;
  }
  // An item made elsewhere, moved in.
  void Add(Item&& item) { Add() = std::move(item); }

  // Removes the last item (its room stays).
  void PopBack() {
    if (size_ > 0) --size_;
  }
  // Removes the items from `from` on for which pred is true, keeping the
  // order of the others.
  template <class Pred>
  void EraseFrom(std::size_t from, Pred pred) {
    std::size_t kept = from;
    for (std::size_t i = from; i < size_; ++i) {
      if (pred(items_[i])) continue;
      if (kept != i) std::swap(items_[kept], items_[i]);
      ++kept;
    }
    size_ = kept;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Item& operator[](std::size_t i) { return items_[i]; }
  const Item& operator[](std::size_t i) const { return items_[i]; }
  Item& back() { return items_[size_ - 1]; }
  const Item* begin() const { return items_.data(); }
  const Item* end() const { return items_.data() + size_; }

  // The items moved out as a list of their own; this list is empty
  // afterwards, without room.
  std::vector<Item> Release() {
    items_.resize(size_);
    std::vector<Item> out = std::move(items_);
    items_.clear();
    size_ = 0;
    return out;
  }

 private:
  std::vector<Item> items_;
  std::size_t size_ = 0;
};

}  // namespace runtimes
