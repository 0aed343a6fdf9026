#include "platform/resource_usage.h"

#include <sys/resource.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <string>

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

std::optional<double> WaitedChildrenCpuSeconds() {
  const rusage ru = Usage(RUSAGE_CHILDREN);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long MinorPageFaults() { return Usage(RUSAGE_SELF).ru_minflt; }

std::optional<long> WaitedChildrenMinorPageFaults() { return Usage(RUSAGE_CHILDREN).ru_minflt; }

// /proc's VmHWM where there is one (Linux keeps ru_maxrss in the same unit).
long PeakResidentKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return Usage(RUSAGE_SELF).ru_maxrss;
}

std::optional<long> WaitedChildrenPeakResidentKiB() { return Usage(RUSAGE_CHILDREN).ru_maxrss; }

}  // namespace platform
