// ProbeAll over the 27 registry tools beside the same version commands run
// by `xargs -P8` in a shell. Usage: vt_bench_provision_probe [rounds] (3).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "provision/probe.h"
#include "provision/registry.h"

namespace {
using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  // The reference: each tool's first program with its version flag, when it
  // is on PATH, eight at a time.
  std::string lines;
  for (const auto& [name, e] : provision::EnvRegistry()) {
    if (e.ProbeBinaries.empty()) {
      if (e.ModuleProbe) lines += "python3 -c 'import " + e.ModuleProbe->Module + "'\n";
      continue;
    }
    lines += e.ProbeBinaries[0] + " " + e.VersionFlag + "\n";
  }
  const std::string ref = "printf '%s' \"" + lines + "\" | xargs -P8 -I{} sh -c '{} >/dev/null 2>&1' 2>/dev/null";
  double best = 1e18, bestRef = 1e18;
  std::size_t found = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto all = provision::ProbeAll();
    best = std::min(best, Ms(Clock::now() - t0));
    found = 0;
    for (const auto& s : all) found += s.Installed;
    t0 = Clock::now();
    if (std::system(ref.c_str()) < 0) return 1;
    bestRef = std::min(bestRef, Ms(Clock::now() - t0));
  }
  std::printf("ProbeAll (27 tools, %zu found here)   %8.1f ms\n", found, best);
  std::printf("xargs -P8 version commands (reference) %8.1f ms\n", bestRef);
  return 0;
}
