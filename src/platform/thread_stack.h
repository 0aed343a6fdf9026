// The stack size of the threads a process starts.
#pragma once

#include <cstddef>

namespace platform {

// The stack every thread started from now on gets unless it asks for its
// own (std::thread never does). glibc gives a thread the main thread's
// stack limit (8 MiB) and keeps freed stacks for reuse only up to 40 MiB in
// all: a resident process that runs its work on many short threads then
// maps and unmaps a stack for nearly every thread, and each unmapping
// flushes the address space on every processor that ran one of its
// threads. With smaller stacks the freed ones are reused. (AddressSanitizer
// starts threads with stacks of its own choosing.) Call it before any
// thread starts. Windows: nothing to do (a thread's stack is the 1 MiB the
// program's header names, and Windows keeps no such cache).
void SetThreadStackSize(std::size_t bytes);

}  // namespace platform
