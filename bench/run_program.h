// Timing whole program runs for the benchmarks that compare a command of
// ours with a reference program.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/direct_start.h"

namespace bench {

// One run of the program with exactly `env` (its output sent to the null
// device, standard input too: nothing benchmarked waits on the terminal);
// wall-clock milliseconds, or a negative value when it could not be run or
// failed.
inline double RunOnceMs(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  platform::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env = env;
  auto t0 = std::chrono::steady_clock::now();
  auto child = platform::StartDirect(spec);
  if (!child.ok()) return -1;
  auto status = (*child)->Wait();
  if (!status.ok() || !status->ok()) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the program (found on PATH when not a path) `runs` times after one
// warm-up run, with `extra_env` added to the environment; mean wall-clock
// milliseconds, or a negative value when it could not be run or failed.
inline double MeanRunMs(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int runs) {
  std::vector<std::string> env = platform::Environ();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  env = platform::DedupEnv(env);
  double total = 0;
  for (int i = 0; i < runs + 1; ++i) {
    double ms = RunOnceMs(argv, env);
    if (ms < 0) return -1;
    if (i > 0) total += ms;
  }
  return total / runs;
}

}  // namespace bench
