// The cost of putting the managed toolchain folders in front of a child's
// PATH (ApplyToolchainEnv on the agent's environment), beside a bare start
// of /bin/true. Usage: vt_bench_toolchain_env [iterations] (2000).
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/process.h"
#include "provision/toolchain_roots.h"

namespace {
using Clock = std::chrono::steady_clock;
}

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const auto env = platform::Environ();
  auto t0 = Clock::now();
  std::size_t sink = 0;
  for (int i = 0; i < n; ++i) sink += provision::ApplyToolchainEnv(env).size();
  const double applyUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
  const int starts = std::max(1, n / 10);
  t0 = Clock::now();
  for (int i = 0; i < starts; ++i) {
    platform::ProcessSpec spec;
    spec.program = "/bin/true";
    auto p = platform::StartProcess(spec);
    if (p.ok()) (void)(*p)->Wait();
  }
  const double startUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / starts;
  std::printf("ApplyToolchainEnv per Runtime start   %9.1f us (goal < 100 us)  [%zu]\n", applyUs, sink % 10);
  std::printf("bare start and wait of /bin/true      %9.1f us (reference)\n", startUs);
  return 0;
}
