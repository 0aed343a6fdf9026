// Moved to platform/core/lazy_library.h: the old name stays here until every
// includer names the new header (the rewrite that follows removes this one).
#pragma once

#include "platform/core/lazy_library.h"

namespace base {

using platform::LazyLibrary;

}  // namespace base
