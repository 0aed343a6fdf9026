// Memory whose end is the end of what can be read: the page after it faults
// on any access. For checks that a reader never reads past its buffer.
#pragma once

#include <cstddef>

namespace platform {

class GuardedMemory {
 public:
  // `pages` whole pages of readable and writable memory; ok() is false when
  // the system refuses them.
  explicit GuardedMemory(std::size_t pages);
  ~GuardedMemory();
  GuardedMemory(const GuardedMemory&) = delete;
  GuardedMemory& operator=(const GuardedMemory&) = delete;

  bool ok() const { return data_ != nullptr; }
  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t page_ = 0;
};

}  // namespace platform
