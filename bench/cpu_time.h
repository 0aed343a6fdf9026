// Process counters for benchmarks: CPU time beside wall time (on a shared
// machine the wall time of a run swings with the load, its CPU time much
// less), minor page faults and the peak resident size.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

namespace bench {

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds this process has used so far (all its threads).
inline double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds (user and system) of the children this process has waited for.
inline double ChildrenCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Minor page faults of this process so far: first touches of fresh memory,
// a count the machine's load does not change.
inline long MinorFaults() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// The peak resident size of this process so far, in KiB.
inline long PeakRssKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The best wall and CPU time of a reference command (a shell line) over the
// rounds it is run in. A command that fails is not run again; `rc` keeps its
// status.
struct BestCommand {
  explicit BestCommand(std::string command) : cmd(std::move(command)) {}
  void Round() {
    if (rc != 0) return;
    const double c0 = ChildrenCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    rc = std::system(cmd.c_str());
    wall = std::min(wall, Seconds(std::chrono::steady_clock::now() - t0));
    cpu = std::min(cpu, ChildrenCpuSeconds() - c0);
  }
  std::string cmd;
  double wall = 1e18, cpu = 1e18;
  int rc = 0;
};

}  // namespace bench
