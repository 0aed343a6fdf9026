/*
 * Moves a mapping and its handles between owners, so that only one object releases them.
 */
#include "platform/file_map.h"

#include <utility>

namespace platform {

FileMapping::~FileMapping() { Close(); }

// Leaves the source as if default-constructed, with nothing for its destructor to release.
FileMapping::FileMapping(FileMapping&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      file_(std::exchange(o.file_, -1)),
      section_(std::exchange(o.section_, -1)) {}

FileMapping& FileMapping::operator=(FileMapping&& o) noexcept {
  if (this != &o) {
    // The old mapping must go before its members are overwritten.
    Close();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    file_ = std::exchange(o.file_, -1);
    section_ = std::exchange(o.section_, -1);
  }
  return *this;
}

}  // namespace platform
