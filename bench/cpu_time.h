// Process counters for benchmarks: CPU time beside wall time (on a shared
// machine the wall time of a run swings with the load, its CPU time much
// less), minor page faults and the peak resident size.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/resource_usage.h"

namespace bench {

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds this process has used so far (all its threads).
inline double ProcessCpuSeconds() { return platform::ProcessCpuSeconds(); }

// CPU seconds (user and system) of the children this process has waited
// for; NaN where the system keeps no such count.
inline double ChildrenCpuSeconds() {
  const auto u = platform::WaitedChildrenUsage();
  return u ? u->cpu_seconds : std::nan("");
}

// Minor page faults of this process so far: first touches of fresh memory,
// a count the machine's load does not change.
inline long MinorFaults() { return platform::MinorPageFaults(); }

// The peak resident size of this process so far, in KiB.
inline long PeakRssKiB() { return platform::PeakResidentKiB(); }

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
