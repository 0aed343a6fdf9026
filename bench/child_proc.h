// Starting and stopping the helper programs of a benchmark (a fake gateway,
// the agent, a reference loop) as child processes.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/direct_start.h"
#include "platform/process_signal.h"

namespace bench {

struct Proc {
  platform::Pid pid = -1;
  std::unique_ptr<platform::Process> process;
  std::unique_ptr<platform::PipeEnd> out;  // its standard output, when piped
};

// Runs argv[0] (a path) with exactly `env`; its standard output is piped to
// `out` (its standard error then goes where ours does) or, like its
// standard error, sent to the null device.
inline Proc Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool pipe_out) {
  platform::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env = env;
  spec.in = platform::Stdio::Inherit();
  spec.out = pipe_out ? platform::Stdio::Pipe() : platform::Stdio::Null();
  spec.err = pipe_out ? platform::Stdio::Inherit() : platform::Stdio::Null();
  auto started = platform::StartDirect(spec);
  if (!started.ok()) std::abort();
  Proc p;
  p.pid = (*started)->pid();
  p.out = (*started)->TakeStdout();
  p.process = std::move(*started);
  return p;
}

// The next line of the child's piped output (empty at its end).
inline std::string ReadLine(Proc& p) { return platform::ReadLine(*p.out).value_or(""); }

// Sends `sig` and waits for the child; its exit status (code -1 when none
// ran).
inline platform::ExitStatus Stop(Proc& p, platform::ProcessSignal sig = platform::ProcessSignal::kTerminate) {
  if (p.pid <= 0) return {-1, 0};
  (void)platform::SignalProcess(p.pid, sig);
  auto st = p.process->Wait();
  p = Proc{};
  return st.ok() ? *st : platform::ExitStatus{-1, 0};
}

}  // namespace bench
