/*
 * Splits a stream between a head string, filled first, and a ring that overwrites its oldest
 * bytes. Append feeds both and counts every byte, and Text later joins them, trimming to line ends
 * and inserting a note once the total exceeds both limits. The ring is allocated when data first
 * passes the head.
 */
#include "platform/capture.h"

#include <algorithm>

namespace platform {

// The ring holds one byte more than the tail: the byte before the tail says
// whether the tail starts at a line start.
BoundedCapture::BoundedCapture(std::size_t head, std::size_t tail)
    : head_limit_(head), tail_limit_(tail), ring_size_(tail == 0 ? 0 : tail + 1) {}

void BoundedCapture::Append(std::string_view data) {
  total_ += data.size();
  if (head_.size() < head_limit_) {
    const std::size_t take = std::min(data.size(), head_limit_ - head_.size());
    // Capacity doubles but stops at head_limit_, so small appends stay cheap and the head does not
    // reserve past its bound.
    if (head_.size() + take > head_.capacity()) {
      head_.reserve(std::min(head_limit_, std::max(head_.capacity() * 2, head_.size() + take)));
    }
    head_.append(data.substr(0, take));
    data.remove_prefix(take);
  }
  if (data.empty() || ring_size_ == 0) return;
  if (ring_.empty()) ring_.assign(ring_size_, '\0');
  // This chunk alone fills the ring, so its last ring_size_ bytes replace everything, with the
  // oldest at index 0.
  if (data.size() >= ring_size_) {
    data = data.substr(data.size() - ring_size_);
    std::copy(data.begin(), data.end(), ring_.begin());
    ring_pos_ = 0;
    ring_filled_ = ring_size_;
    return;
  }
  // The copy may wrap: with a ring of 5 at position 3, 4 bytes go to 3, 4, 0 and 1, and the next
  // position is 2.
  const std::size_t first = std::min(data.size(), ring_size_ - ring_pos_);
  std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(first),
            ring_.begin() + static_cast<std::ptrdiff_t>(ring_pos_));
  std::copy(data.begin() + static_cast<std::ptrdiff_t>(first), data.end(), ring_.begin());
  ring_pos_ = (ring_pos_ + data.size()) % ring_size_;
  ring_filled_ = std::min<std::uint64_t>(ring_size_, ring_filled_ + data.size());
}

std::string BoundedCapture::Text(const std::function<std::string(std::uint64_t dropped)>& note) const {
  // The ring in order.
  std::string window;
  // Until the ring has filled once, its bytes start at index 0 and end at ring_pos_.
  if (ring_filled_ < ring_size_) {
    window.assign(ring_, 0, ring_pos_);
  } else if (!ring_.empty()) {
    window.reserve(ring_size_);
    window.append(ring_, ring_pos_, std::string::npos);
    window.append(ring_, 0, ring_pos_);
  }
  if (!cut()) return head_ + window;

  std::string_view h(head_), t;
  if (!window.empty()) {
    t = std::string_view(window).substr(1);
    // The extra byte is not a line end, so the tail starts inside a line and that partial line
    // goes.
    if (window.front() != '\n') {
      if (auto nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(nl + 1);
    }
  }
  if (auto nl = h.rfind('\n'); nl != std::string_view::npos) h = h.substr(0, nl + 1);
  // Counts trimmed partial lines too: limits 5 and 5 on 17 bytes that trim to 3 and 3 give 11.
  const std::uint64_t dropped = total_ - h.size() - t.size();
  std::string line = note ? note(dropped) : std::string();
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::string out;
  out.reserve(h.size() + line.size() + t.size() + 1);
  out.append(h);
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out.append(line);
  out.append(t);
  return out;
}

void BoundedCapture::Clear() {
  // Swapping with a temporary releases the buffer, which clear() may keep.
  std::string().swap(head_);
  std::string().swap(ring_);
  ring_pos_ = 0;
  ring_filled_ = 0;
  total_ = 0;
}

}  // namespace platform
