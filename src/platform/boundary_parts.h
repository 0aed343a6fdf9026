// Parts of the file-system boundary's step in the child (fs_boundary.h),
// each alone as a step of its own code, for measuring what each part adds
// to a start. Being steps of their own code, a start runs them in a forked
// copy of the starting process, never as prepared system calls.
#pragma once

#include <memory>

#include "base/error.h"
#include "platform/process.h"

namespace platform {

// A step that sets no-new-privileges, what the boundary's step does before
// it enters its domain. Linux only; elsewhere kind "unsupported".
base::Result<std::shared_ptr<const ChildStep>> NoNewPrivilegesStep();

// A step that enters a Landlock domain without rules, handling one right
// nobody uses (making block devices): the cost of entering a domain apart
// from the rules. Linux with Landlock only; elsewhere kind "unsupported".
base::Result<std::shared_ptr<const ChildStep>> BareDomainStep();

}  // namespace platform
