// Moved to platform/step_trace.h: the old names stay here until every
// includer names the new header (the rewrite that follows removes this one).
#pragma once

#include "platform/step_trace.h"

namespace base::trace {

using platform::trace::Enable;
using platform::trace::Enabled;
using platform::trace::Step;

}  // namespace base::trace
