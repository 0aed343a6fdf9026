// The system's resource usage record in the platform's terms.
#pragma once

#include <sys/resource.h>

#include "platform/resource_usage.h"

namespace platform {

inline ChildrenUsage UsageOf(const rusage& ru) {
  ChildrenUsage u;
  u.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  u.minor_faults = ru.ru_minflt;
  u.major_faults = ru.ru_majflt;
  u.peak_resident_kib = ru.ru_maxrss;
  return u;
}

}  // namespace platform
