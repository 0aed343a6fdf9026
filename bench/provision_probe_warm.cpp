// What a claim pays for the developer-tool probe once the first claim has
// filled its caches: the CPU of ProbeAll (its own threads and the version
// commands it still runs) beside a plain stat of every probe program on
// PATH (the reference: the least a probe that looks at the disk can do).
// Usage: vt_bench_provision_probe_warm [rounds] (20).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "cpu_time.h"
#include "provision/probe.h"
#include "provision/registry.h"
#include "vocab/text_util.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  (void)provision::ProbeAll();  // the first claim
  const double cpu0 = bench::ProcessCpuSeconds(), kids0 = bench::ChildrenCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t found = 0;
  for (int i = 0; i < rounds; ++i) {
    found = 0;
    for (const auto& s : provision::ProbeAll()) found += s.Installed;
  }
  const double wall = bench::Seconds(std::chrono::steady_clock::now() - t0) * 1e3 / rounds;
  const double cpu = (bench::ProcessCpuSeconds() - cpu0) * 1e3 / rounds;
  const double kids = (bench::ChildrenCpuSeconds() - kids0) * 1e3 / rounds;

  const char* path = std::getenv("PATH");
  const auto dirs = vocab::text::Split(path ? path : "", ':');
  const double ref0 = bench::ProcessCpuSeconds();
  int hits = 0;
  for (int i = 0; i < rounds; ++i) {
    for (const auto& [name, e] : provision::EnvRegistry()) {
      for (const auto& b : e.ProbeBinaries) {
        for (auto d : dirs) {
          std::error_code ec;
          hits += std::filesystem::exists(std::string(d) + "/" + b, ec);
        }
      }
    }
  }
  const double ref = (bench::ProcessCpuSeconds() - ref0) * 1e3 / rounds;
  std::printf("ProbeAll, warm (%zu of %zu tools found), per claim: wall %.2f ms, cpu %.2f ms, children's cpu %.2f ms\n",
              found, provision::EnvRegistry().size(), wall, cpu, kids);
  std::printf("reference: stat of each probe program in each PATH folder: cpu %.3f ms (%d found)\n", ref,
              hits / rounds);
  return 0;
}
