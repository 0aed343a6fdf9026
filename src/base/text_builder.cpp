#include "base/text_builder.h"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace base {

namespace {

// Buffers below this grow as strings do; above it pages are made present
// ahead of the writes, this much at a time.
constexpr std::size_t kLarge = std::size_t{1} << 20;
constexpr std::size_t kBlock = std::size_t{1} << 20;

}  // namespace

void MakePagesPresent(void* p, std::size_t n) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (n == 0) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Only the pages that hold bytes of the range: they are mapped, and
  // populating does not change what they hold.
  const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + n + page - 1) & ~(page - 1);
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

TextBuilder::TextBuilder(std::string& out, std::size_t expected) : out_(out) {
  if (expected > out_.capacity()) Grow(expected);
}

void TextBuilder::Append(std::string_view s) {
  const std::size_t need = out_.size() + s.size();
  if (need > out_.capacity()) Grow(std::max(need, out_.capacity() * 2));
  if (need > present_) Ahead(need);
  out_.append(s);
}

void TextBuilder::Grow(std::size_t capacity) {
  if (capacity < kLarge) {
    out_.reserve(capacity);
    present_ = 0;
    return;
  }
  // A fresh buffer whose pages are made present before the text so far is
  // copied into it.
  std::string fresh;
  fresh.reserve(capacity);
  present_ = std::min(fresh.capacity(), out_.size() + kBlock);
  MakePagesPresent(fresh.data(), present_);
  fresh.append(out_);
  out_.swap(fresh);
}

void TextBuilder::Ahead(std::size_t need) {
  if (out_.capacity() < kLarge) {
    present_ = out_.capacity();
    return;
  }
  const std::size_t to = std::min(out_.capacity(), std::max(need, present_) + kBlock);
  MakePagesPresent(out_.data() + present_, to - present_);
  present_ = to;
}

}  // namespace base
