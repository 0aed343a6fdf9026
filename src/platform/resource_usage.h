// What this process has used so far, for measurements: CPU time (its own
// and that of the children it has waited for), first touches of memory and
// its peak resident size.
#pragma once

#include <optional>

namespace platform {

// CPU seconds (user and system) of all of this process's threads so far.
double ProcessCpuSeconds();

// CPU seconds (user and system) of the children this process has waited
// for, and of the children they waited for; none where the system keeps no
// such count (Windows).
std::optional<double> WaitedChildrenCpuSeconds();

// Minor page faults of this process so far (Linux: first touches of fresh
// memory, a count the machine's load does not change; Windows: all page
// faults, as the system counts no other).
long MinorPageFaults();

// Minor page faults of the children waited for (as above); none where the
// system keeps no such count (Windows).
std::optional<long> WaitedChildrenMinorPageFaults();

// The peak resident size of this process so far, in KiB (Windows: the
// peak working set).
long PeakResidentKiB();

// The largest peak resident size among the children waited for, in KiB;
// none where the system keeps no such figure (Windows).
std::optional<long> WaitedChildrenPeakResidentKiB();

}  // namespace platform
