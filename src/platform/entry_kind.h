// What a folder entry is, as the no-follow walks and reads see it: a link is
// a link, never what it points to.
#pragma once

#include <cstdint>

namespace platform {

enum class EntryKind : uint8_t { kFile, kDir, kLink, kOther };

}  // namespace platform
