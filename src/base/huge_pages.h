// Backing a large buffer that is about to be filled with huge pages where
// the system offers them on request: one page fault per 2 MiB instead of
// one per 4 KiB. Only advice; memory is not touched here.
#pragma once

#include <cstddef>

namespace base {

// Advises huge pages for the whole pages inside [data, data + size). Does
// nothing where the system has no such advice.
void AdviseHugePages(void* data, std::size_t size) noexcept;

}  // namespace base
