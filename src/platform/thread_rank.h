// The rank of this process's own threads against each other. Under a
// real-time policy (a program started with `chrt -f`, say) a thread that
// computes keeps its core until it blocks: threads of the same rank that
// wait for an answer from the network queue behind it, however little
// they have left to do.
#pragma once

#include <optional>

namespace platform {

// Whether the calling thread runs under a real-time policy.
bool ThisThreadRealTime();

// The calling thread's priority under its real-time policy; none under an
// ordinary policy (Windows: always none).
std::optional<int> ThisThreadRealTimeRank();

// Puts the calling thread under the first-in, first-out real-time policy at
// priority `rank`. False where the system refuses (it takes a right most
// users lack) or has no such policy (Windows).
bool SetThisThreadRealTimeRank(int rank);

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
