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

// Lets the heap keep at most `arenas` arenas, however many threads allocate.
// glibc gives each new thread an arena of its own up to eight per processor;
// a resident process whose work ran on many short threads then holds, once
// at rest, a few hundred KiB of scattered live and cached chunks in each of
// dozens of arenas, which no trim can give back. Call it before any thread
// starts. Windows: nothing to do (one process heap).
void LimitHeapArenas(int arenas);

}  // namespace platform
