// Moved to platform/fd.h: the old names stay here until every includer
// names the new header (the rewrite that follows removes this one).
#pragma once

#include "platform/fd.h"

namespace base {

using platform::Fd;
using platform::WriteAll;

}  // namespace base
