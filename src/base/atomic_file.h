// Moved to platform/atomic_file.h: the old names stay here until every
// includer names the new header (the rewrite that follows removes this one).
#pragma once

#include "platform/atomic_file.h"

namespace base {

using platform::Flush;
using platform::IsPosixShareViolationCode;
using platform::IsWindowsShareViolationCode;
using platform::kStateFileMax;
using platform::MkdirAll;
using platform::ReadFile;
using platform::ReadStateFile;
using platform::RenameFn;
using platform::Replace;
using platform::SetReplaceHooksForTest;
using platform::ShareViolation;
using platform::SleepFn;
using platform::WriteFileAtomic;

}  // namespace base
