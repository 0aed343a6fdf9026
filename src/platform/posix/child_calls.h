// Child steps of this library that are no more than system calls: the
// start's own child code makes them, so that between fork and exec the
// child runs no code of the step's own (in a forked copy every code page it
// touches first costs a page fault, and the step's pages are its own).
#pragma once

#include <vector>

#include "platform/process.h"

namespace platform {

// A system call with its number and arguments, all fixed before the start.
struct ChildCall {
  long number = 0;
  long args[6] = {};
};

// A call that is no single system call: the child opens its own /proc
// entry (without close-on-exec, so the entry stays the one the rule names)
// and adds it to the Landlock rule set args[0] with the access mask args[1];
// with args[2] set, the whole /proc (one of the start's own).
inline constexpr long kCallOwnProcRule = -1;

// The calls that stand for `step`, in order (one answering -1 fails the
// start with its errno); empty: the step's Apply runs instead.
std::vector<ChildCall> ChildCallsOf(const ChildStep& step);

}  // namespace platform
