#include "platform/resource_usage.h"
#include "platform/posix/asan.h"

#include <time.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if VT_ASAN
// The address sanitizer's allocator stands in for the C library's, whose
// own count then stays empty.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/posix/rusage.h"

namespace platform {

namespace {

rusage Usage(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return ru;
}

}  // namespace

double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long MinorPageFaults() { return Usage(RUSAGE_SELF).ru_minflt; }

long PageFaults() {
  const rusage ru = Usage(RUSAGE_SELF);
  return ru.ru_minflt + ru.ru_majflt;
}

std::optional<std::size_t> HeapBytesInUse() {
#if VT_ASAN
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  // Small blocks from the arenas and the large ones mapped on their own.
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#else
  return std::nullopt;
#endif
}

// /proc's VmHWM where there is one (Linux keeps ru_maxrss in the same unit).
long PeakResidentKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return Usage(RUSAGE_SELF).ru_maxrss;
}

std::optional<long> ProcessResidentKiB(Pid pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return std::nullopt;
}

std::optional<ChildrenUsage> WaitedChildrenUsage() {
  return UsageOf(Usage(RUSAGE_CHILDREN));
}

std::optional<double> LoadAverage() {
  double load[1] = {};
  if (::getloadavg(load, 1) < 1) return std::nullopt;
  return load[0];
}

}  // namespace platform
