// Handing memory that a resting process no longer uses back to the system.
#pragma once

namespace platform {

// Gives back what a long-running process that rests after work keeps
// resident only because of that work: the memory the heap holds free (in
// every arena, also those of threads that have ended) and, on Linux, the
// pages of program code and read-only data mapped from files (the
// program's and its libraries'), which the kernel drops from the process
// and maps again from the page cache when they are used. Memory the
// process wrote to stays. Costs a walk of the heap and of the mappings:
// call it when the process goes idle, not on every step. Windows: the CRT
// heap's free blocks are given back.
void ReleaseIdleMemory();

}  // namespace platform
