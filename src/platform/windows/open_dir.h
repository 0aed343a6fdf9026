// What an OpenDir holds on Windows, for the sources that implement it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dir_list.h"
#include "platform/windows/wide.h"

namespace platform {

// The folder is named by its path, and a reparse point on the way is
// refused when a folder below it is opened. Reading it in blocks opens a
// handle of its own, the first time.
struct OpenDir::Impl {
  std::string path;
  win::Handle listing;
  std::uint64_t volume = 0;  // the volume's serial number, once `listing` is open
};

}  // namespace platform
