// Handing freed heap memory back to the system.
#pragma once

namespace platform {

// Gives the memory the heap holds free (in every arena, also those of
// threads that have ended) back to the system as far as the allocator
// allows, so that a long-running process that rests after work does not
// keep the peak of that work resident. Costs a walk of the heap: call it
// when the process goes idle, not on every step. Windows: the CRT heap's
// free blocks are given back.
void ReleaseFreeHeap();

}  // namespace platform
