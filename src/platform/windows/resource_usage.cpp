#include "platform/resource_usage.h"

#include <windows.h>
#include <psapi.h>

namespace platform {

namespace {

double Seconds(const FILETIME& ft) {
  ULARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = ft.dwHighDateTime;
  return static_cast<double>(v.QuadPart) / 1e7;
}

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

std::optional<double> WaitedChildrenCpuSeconds() { return std::nullopt; }

long MinorPageFaults() { return static_cast<long>(Counters().PageFaultCount); }

std::optional<long> WaitedChildrenMinorPageFaults() { return std::nullopt; }

long PeakResidentKiB() { return static_cast<long>(Counters().PeakWorkingSetSize / 1024); }

std::optional<long> WaitedChildrenPeakResidentKiB() { return std::nullopt; }

}  // namespace platform
