// Output of a child kept within a bound: the first bytes and the last bytes
// of a stream, and a count of what was dropped between them. Memory stays
// flat however much the child writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

class BoundedCapture {
 public:
  // Keeps at most `head` bytes from the start and `tail` bytes from the end.
  BoundedCapture(std::size_t head, std::size_t tail);

  void Append(std::string_view data);

  // Bytes appended in all.
  std::uint64_t total() const { return total_; }
  // Whether anything was dropped so far.
  bool cut() const { return total_ > head_limit_ + tail_limit_; }

  // What was kept. When something was cut: the head up to its last line
  // end, the line that `note` makes of the number of bytes left out
  // (a line end is added when it has none), and the tail from its first
  // line start; a head or tail without any line end is kept whole.
  std::string Text(const std::function<std::string(std::uint64_t dropped)>& note) const;

  // Frees the memory; the capture is empty afterwards.
  void Clear();

 private:
  std::size_t head_limit_, tail_limit_, ring_size_;
  std::string head_;
  std::string ring_;          // the last ring_size_ bytes once the head is full
  std::size_t ring_pos_ = 0;  // next write position in ring_
  std::uint64_t ring_filled_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace platform
