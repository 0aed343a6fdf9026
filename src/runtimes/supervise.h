// Running one Runtime from start to end under two guards: a local watchdog
// that stops a process showing neither progress nor CPU activity for too
// long, and a context guard that stops a streaming Runtime once its session
// used the configured share of the model's context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/error.h"
#include "platform/cancel.h"
#include "platform/liveness.h"
#include "runtimes/adapter.h"
#include "runtimes/launch.h"

namespace runtimes {

inline constexpr std::chrono::seconds kDefaultWatchEvery{30};
inline constexpr std::chrono::minutes kDefaultWatchStall{20};

struct RuntimeRunResult {
  std::string Stdout;  // decoded
  std::string Stderr;  // decoded
  base::Error Err;     // the start error, else the wait's result
  bool Started = false;
  bool Stopped = false;    // a guard stopped the run
  std::string StopReason;  // the stall or context text
  int ExitCode = -1;       // -1: not started or ended by a signal
  // The answer the adapter gathered while reading the lines, when it is
  // what Parse(Stdout) gives: every line reached the adapter, nothing was
  // left out of Stdout and decoding changed nothing. None otherwise.
  std::optional<ParsedAnswer> Answer;
};

// The run's answer and session: the one gathered while streaming, else the
// adapter's Parse of the whole output.
ParsedAnswer AnswerOf(const RuntimeAdapter& adapter, const RuntimeRunResult& r);

// Starts, supervises and waits for one run. Cancelling ctx stops the tree.
RuntimeRunResult ExecRuntime(const platform::CancelToken& ctx, const LaunchServices& services, RuntimeAdapter& adapter,
                             const ProgressFn& progress, RunSpec spec);

// The assessment words of the watchdog.
inline constexpr std::string_view kStateProgressing = "progressing";
inline constexpr std::string_view kStateComputing = "computing";
inline constexpr std::string_view kStateStalled = "stalled";
inline constexpr std::string_view kStateProcessDead = "process_dead";

// The CPU time of the process as text; none when it cannot be read.
std::optional<std::string> CpuTimeOf(platform::Pid pid);

class LocalWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  // (state, detail) → true ends the watchdog.
  using VerdictFn = std::function<bool(const std::string& state, const std::string& detail)>;
  // What the watchdog reads of the process; the platform's by default.
  struct Probes {
    std::function<platform::Liveness(platform::Pid)> liveness;
    std::function<std::optional<std::string>(platform::Pid)> cpu;
  };

  // The loop runs beside the caller; every and stall must be positive.
  static std::unique_ptr<LocalWatchdog> Start(platform::Pid pid, std::chrono::nanoseconds every,
                                              std::chrono::nanoseconds stall, VerdictFn onVerdict,
                                              Probes probes = {});
  ~LocalWatchdog();

  // Real progress; kind "alive" does not count.
  void NoteProgress(std::string_view kind);
  // Ends the loop; safe to call more than once.
  void Close();
  std::pair<std::string, std::string> Assess(Clock::time_point now);

 private:
  LocalWatchdog(platform::Pid pid, std::chrono::nanoseconds every, std::chrono::nanoseconds stall,
                VerdictFn onVerdict, Probes probes);
  void Loop();

  const platform::Pid pid_;
  const std::chrono::nanoseconds every_, stall_;
  const VerdictFn onVerdict_;
  Probes probes_;
  std::mutex mu_;
  Clock::time_point lastRealAt_;
  std::string lastCPU_;
  Clock::time_point cpuMovedAt_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace runtimes
