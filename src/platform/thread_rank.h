// The rank of this process's own threads against each other. Under a
// real-time policy (a program started with `chrt -f`, say) a thread that
// computes keeps its core until it blocks: threads of the same rank that
// wait for an answer from the network queue behind it, however little
// they have left to do.
#pragma once

namespace platform {

// Whether the calling thread runs under a real-time policy.
bool ThisThreadRealTime();

// Moves the calling thread one rank below the process's other threads when
// it runs under a real-time policy, so that their work comes first
// whenever cores are short and its own goes on at full speed otherwise.
// Threads and child processes it starts afterwards inherit the rank. False
// when nothing changed: an ordinary policy (left as it is, so that the
// thread does not yield to other programs), the lowest rank already, or a
// system that refused.
bool LowerThisThreadRealTimeRank();

// Puts the calling thread behind the process's other work when both want a
// core (Linux: nice 10 for this thread alone; Windows: below normal
// priority). For helper threads whose work may wait.
void LowerThisThreadPriority();

}  // namespace platform
