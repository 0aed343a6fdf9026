// Timing whole program runs for the benchmarks that compare a command of
// ours with a reference program.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/direct_start.h"

namespace bench {

// Runs the program (found on PATH when not a path) `runs` times after one
// warm-up run, its output sent to the null device and `extra_env` added to
// the environment (standard input is the null device: nothing benchmarked
// waits on the terminal); mean wall-clock milliseconds, or a negative value
// when it could not be run or failed.
inline double MeanRunMs(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int runs) {
  std::vector<std::string> env = platform::Environ();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  platform::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env = platform::DedupEnv(env);
  double total = 0;
  for (int i = 0; i < runs + 1; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto child = platform::StartDirect(spec);
    if (!child.ok()) return -1;
    auto status = (*child)->Wait();
    if (!status.ok() || !status->ok()) return -1;
    if (i > 0) total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  return total / runs;
}

}  // namespace bench
