// What this process has used so far, for measurements: CPU time (its own
// and that of the children it has waited for), first touches of memory, its
// peak resident size and what its heap has handed out.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/process.h"

namespace platform {

// This process's CPU seconds (user and system) of all its threads so far.
double ProcessCpuSeconds();

// CPU seconds (user and system) of the calling thread so far.
double ThreadCpuSeconds();

// Minor page faults of this process so far (Linux: first touches of fresh
// memory, a count the machine's load does not change; Windows: all page
// faults, as the system counts no other).
long MinorPageFaults();

// Page faults of this process so far, minor and major (Windows: all page
// faults, as MinorPageFaults).
long PageFaults();

// The bytes the heap of this process has handed out and not taken back
// (glibc: the allocator's own count, blocks mapped on their own included;
// Windows: the blocks of the C runtime's heap, walked); none where the
// allocator does not tell.
std::optional<std::size_t> HeapBytesInUse();

// The peak resident size of this process so far, in KiB (Windows: the
// peak working set).
long PeakResidentKiB();

// The resident size of the running process `pid` now, in KiB (Windows:
// its working set); none when it cannot be read.
std::optional<long> ProcessResidentKiB(Pid pid);

// What the children this process has waited for used, with what the
// children they waited for used in turn. The difference of two readings
// around the wait for one child is that child's own use.
struct ChildrenUsage {
  double cpu_seconds = 0;  // user and system
  long minor_faults = 0;
  long major_faults = 0;
  long peak_resident_kib = 0;  // the largest peak among them
};
// None where the system keeps no such count (Windows).
std::optional<ChildrenUsage> WaitedChildrenUsage();

// The system's load average over the last minute; none where the system
// keeps none (Windows).
std::optional<double> LoadAverage();

}  // namespace platform
