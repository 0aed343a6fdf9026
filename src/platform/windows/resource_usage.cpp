/*
 * Reports processor time, page faults, memory and heap use, mostly for the calling process. Each
 * call asks the system afresh and keeps nothing between calls. Figures the system cannot give come
 * back as zero or as an empty optional, depending on the function.
 */
#include "platform/resource_usage.h"

#include <windows.h>
#include <malloc.h>
#include <psapi.h>

#include "platform/windows/wide.h"

namespace platform {

namespace {

// FILETIME counts steps of 100 ns, ten million to a second: 25000000 gives 2.5.
double Seconds(const FILETIME& ft) {
  ULARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = ft.dwHighDateTime;
  return static_cast<double>(v.QuadPart) / 1e7;
}

// The struct starts zeroed, so a failed query reads as zero in the functions built on it.
PROCESS_MEMORY_COUNTERS Counters() {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
  return pmc;
}

}  // namespace

double ProcessCpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  return Seconds(kernel) + Seconds(user);
}

double ThreadCpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  return Seconds(kernel) + Seconds(user);
}

// PageFaultCount does not tell soft faults from hard ones, so PageFaults can return the same
// total.
long MinorPageFaults() { return static_cast<long>(Counters().PageFaultCount); }

long PageFaults() { return MinorPageFaults(); }

std::optional<std::size_t> HeapBytesInUse() {
  // The blocks of the C runtime's heap that are handed out, walked with the
  // heap held still (HeapSummary would tell at once, but not every system
  // of the family has it).
  HANDLE heap = reinterpret_cast<HANDLE>(_get_heap_handle());
  if (heap == nullptr || !HeapLock(heap)) return std::nullopt;
  std::size_t used = 0;
  PROCESS_HEAP_ENTRY entry{};
  // A null lpData makes HeapWalk start at the first entry.
  entry.lpData = nullptr;
  while (HeapWalk(heap, &entry)) {
    if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) used += entry.cbData;
  }
  // HeapWalk also returns false at the normal end, so only the error code tells a full walk from a
  // broken one. It is read before HeapUnlock can change it.
  const bool walked = GetLastError() == ERROR_NO_MORE_ITEMS;
  HeapUnlock(heap);
  if (!walked) return std::nullopt;
  return used;
}

long PeakResidentKiB() { return static_cast<long>(Counters().PeakWorkingSetSize / 1024); }

std::optional<long> ProcessResidentKiB(Pid pid) {
  win::Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) return std::nullopt;
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (!GetProcessMemoryInfo(h.get(), &pmc, sizeof pmc)) return std::nullopt;
  return static_cast<long>(pmc.WorkingSetSize / 1024);
}

std::optional<ChildrenUsage> WaitedChildrenUsage() { return std::nullopt; }

std::optional<double> LoadAverage() { return std::nullopt; }

}  // namespace platform
