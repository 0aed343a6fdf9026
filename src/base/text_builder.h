// Appending to a text that may reach many megabytes (an answer gathered
// from a whole run output) without a page fault every 4 KiB: room for the
// expected size is reserved once, and the pages just ahead of the writes
// are made present a block at a time, one system call a block instead of
// one fault a page. Reserved room that is never written costs address
// space, not memory. Small texts grow as any string does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

class TextBuilder {
 public:
  // Appends to `out`; `expected` is the size it will likely reach (an
  // upper estimate is best: the text may still grow past it).
  TextBuilder(std::string& out, std::size_t expected);
  TextBuilder(const TextBuilder&) = delete;
  TextBuilder& operator=(const TextBuilder&) = delete;

  void Append(std::string_view s);
  void Append(char c) { Append(std::string_view(&c, 1)); }

 private:
  void Grow(std::size_t need);
  void Ahead(std::size_t need);

  std::string& out_;
  // Bytes from the start of out_'s buffer known to be present in memory.
  std::size_t present_ = 0;
};

// Makes the pages holding [p, p + n) present and writable without writing
// them (a hint: nothing happens where the system has no such call).
void MakePagesPresent(void* p, std::size_t n) noexcept;

}  // namespace base
