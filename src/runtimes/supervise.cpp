/*
 * Starts a Runtime, watches it from a second thread and collects its output once it ends. Progress
 * passes through a wrapper that feeds the watchdog and checks context use before it reaches the
 * caller. Both guards stop a run through RunState, which keeps the first reason and kills the
 * process group. After the wait, the watchdog is unhooked and joined before the result is filled
 * in.
 */
#include "runtimes/supervise.h"

#include "platform/step_trace.h"

#include <atomic>
#include <cmath>

#include "runtimes/console_decode.h"
#include "runtimes/proc_tree.h"

namespace runtimes {

// Assess only tests two samples for equality, so the unit of the number does not matter.
std::optional<std::string> CpuTimeOf(platform::Pid pid) {
  if (pid <= 0) return std::nullopt;
  auto t = platform::ProcessCpuTime(pid);
  if (!t) return std::nullopt;
  return std::to_string(*t);
}

// ---------------------------------------------------------------- watchdog

LocalWatchdog::LocalWatchdog(platform::Pid pid, std::chrono::nanoseconds every, std::chrono::nanoseconds stall,
                             VerdictFn onVerdict, Probes probes)
    : pid_(pid), every_(every), stall_(stall), onVerdict_(std::move(onVerdict)), probes_(std::move(probes)) {
  // Empty probes are filled in here, so Assess can call both without checking.
  if (!probes_.liveness) probes_.liveness = [](platform::Pid p) { return platform::ProcessLiveness(p); };
  if (!probes_.cpu) probes_.cpu = CpuTimeOf;
  // Both clocks start now, which gives a new process a full stall period before it can be judged.
  lastRealAt_ = cpuMovedAt_ = Clock::now();
}

std::unique_ptr<LocalWatchdog> LocalWatchdog::Start(platform::Pid pid, std::chrono::nanoseconds every,
                                                    std::chrono::nanoseconds stall, VerdictFn onVerdict,
                                                    Probes probes) {
  std::unique_ptr<LocalWatchdog> w(new LocalWatchdog(pid, every, stall, std::move(onVerdict), std::move(probes)));
  // The thread starts only after construction is complete. Its raw pointer stays valid when the
  // unique_ptr is moved, because the object itself does not move.
  w->thread_ = std::thread([raw = w.get()] { raw->Loop(); });
  return w;
}

LocalWatchdog::~LocalWatchdog() {
  // Without this the join below would wait for a loop that nobody told to end.
  Close();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void LocalWatchdog::Close() {
  {
    // Setting the flag under the lock keeps the loop from missing it between its test and its
    // sleep.
    std::lock_guard<std::mutex> lock(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
}

void LocalWatchdog::NoteProgress(std::string_view kind) {
  if (kind == "alive") return;
  std::lock_guard<std::mutex> lock(mu_);
  lastRealAt_ = Clock::now();
}

// Checks run in order: liveness, recent progress, then CPU. CPU is first sampled once progress has
// been silent for stall_, and that sample counts as movement. With a 20 minute stall and no
// activity at all, the verdict therefore comes at about minute 40, not 20.
std::pair<std::string, std::string> LocalWatchdog::Assess(Clock::time_point now) {
  platform::Liveness live = probes_.liveness(pid_);
  if (!live.alive) {
    return {std::string(kStateProcessDead),
            "Runtime 进程 " + std::to_string(pid_) + " 已经不在了（" + live.detail + "）"};
  }
  Clock::duration sinceReal;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sinceReal = now - lastRealAt_;
  }
  if (sinceReal < stall_) return {std::string(kStateProgressing), {}};
  auto cpu = probes_.cpu(pid_);
  // An unreadable CPU time is no proof of a stall, so the run goes on.
  if (!cpu) return {std::string(kStateComputing), {}};
  bool unchanged;
  Clock::duration sinceCPU;
  {
    // The probe ran before this lock was taken, so a slow one does not hold up NoteProgress.
    std::lock_guard<std::mutex> lock(mu_);
    unchanged = *cpu == lastCPU_;
    if (!unchanged) {
      lastCPU_ = *cpu;
      cpuMovedAt_ = now;
    }
    sinceCPU = now - cpuMovedAt_;
  }
  if (unchanged && sinceCPU >= stall_) {
    // Whole minutes since the last progress, which can be longer than the time the CPU stood
    // still.
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(sinceReal).count();
    return {std::string(kStateStalled), "已经 " + std::to_string(minutes) +
                                            " 分钟没有任何动作，而且这段时间 CPU 一直没动过 —— "
                                            "进程还在，但看不出它在算"};
  }
  return {std::string(kStateComputing), {}};
}

void LocalWatchdog::Loop() {
  auto next = Clock::now() + every_;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(stopMu_);
      // True means Close was called; false means the deadline passed and a check is due.
      if (stopCv_.wait_until(lock, next, [&] { return stop_; })) return;
    }
    next += every_;
    auto now = Clock::now();
    // After a late wake-up, missed checks are dropped. With every_ at 30 s and a wake at 95 s for
    // the 30 s deadline, next would be 60 and becomes 125.
    if (next < now) next = now + every_;
    auto [state, detail] = Assess(now);
    if (state == kStateProgressing || state == kStateComputing) continue;
    // Called with no lock held, so the callback may call Close. A false result keeps the watch
    // going.
    if (onVerdict_ && onVerdict_(state, detail)) return;
  }
}

// ---------------------------------------------------------------- run

namespace {

struct RunState {
  std::mutex mu;
  // Empty means no guard has fired, so a reason passed to StopOnce must not be empty.
  std::string stopReason;  // the first trigger's reason
  platform::Pid pid = 0;   // known once the start returned
  // Does not own the watchdog; atomic because the progress callback may read it from another
  // thread.
  std::atomic<LocalWatchdog*> watchdog{nullptr};

  // The first trigger decides the reason; the tree is stopped as soon as
  // its pid is known (a guard may fire before the start returned).
  void StopOnce(const std::string& reason) {
    platform::Pid target = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!stopReason.empty()) return;
      stopReason = reason;
      target = pid;
    }
    if (target > 0) KillProcessGroup(target);
  }
  // The counterpart of StopOnce. Whichever takes the lock second sees what the other wrote and
  // does the kill, so an early stop is not lost.
  void Publish(platform::Pid p) {
    bool stop;
    {
      std::lock_guard<std::mutex> lock(mu);
      pid = p;
      stop = !stopReason.empty();
    }
    if (stop) KillProcessGroup(p);
  }
  std::string Reason() {
    std::lock_guard<std::mutex> lock(mu);
    return stopReason;
  }
};

}  // namespace

RuntimeRunResult ExecRuntime(const platform::CancelToken& ctx, const LaunchServices& services, RuntimeAdapter& adapter,
                             const ProgressFn& progress,
                             RunSpec spec) {
  RuntimeRunResult res;
  auto state = std::make_shared<RunState>();
  // Stays empty when the caller wants no progress; the context guard is then off and the watchdog
  // hears of no activity.
  ProgressFn wrapped;
  if (progress) {
    // Holds references to this call's arguments, so it must not run after ExecRuntime returns.
    wrapped = [&, state](const std::string& kind, const std::string& action, const std::string& detail) {
      if (auto* w = state->watchdog.load()) w->NoteProgress(kind);
      if (spec.ContextLimit > 0 && spec.ContextRotatePct > 0) {
        long long used = adapter.ContextUsedTokens();
        // ContextRotatePct is a fraction: a limit of 200000 and 0.75 give 150000. A used count of
        // zero never triggers the guard.
        long long threshold = static_cast<long long>(std::trunc(static_cast<double>(spec.ContextLimit) *
                                                                spec.ContextRotatePct));
        if (used > 0 && used >= threshold) {
          state->StopOnce("context exhausted（" + std::to_string(used) + "/" + std::to_string(spec.ContextLimit) +
                          " tokens）");
        }
      }
      progress(kind, action, detail);
    };
  }

  auto started = StartRuntime(ctx, services, adapter, spec, wrapped);
  if (!started.ok()) {
    res.Err = started.error();
    return res;
  }
  std::unique_ptr<RuntimeProc> proc = std::move(*started);
  // Progress that arrives before the watchdog exists is not noted (its
  // clock starts at its creation anyway).
  state->Publish(proc->Pid());

  // Zero or negative settings take the defaults, which also keeps both values positive as Start
  // requires.
  auto every = spec.WatchEvery > std::chrono::nanoseconds::zero() ? spec.WatchEvery
                                                                   : std::chrono::nanoseconds(kDefaultWatchEvery);
  auto stall = spec.WatchStall > std::chrono::nanoseconds::zero() ? spec.WatchStall
                                                                   : std::chrono::nanoseconds(kDefaultWatchStall);
  auto watchdog = LocalWatchdog::Start(proc->Pid(), every, stall,
                                       [state](const std::string& st, const std::string& detail) {
                                         // A dead process needs no kill and is no stop reason; the
                                         // wait reports how it ended.
                                         if (st == kStateProcessDead) return true;
                                         state->StopOnce(detail);
                                         return true;
                                       });
  state->watchdog.store(watchdog.get());

  base::Error err = proc->Wait();
  platform::trace::Step("runtime waited");
  // The order matters: unhook the pointer, end the loop, then destroy. Once joined, the watchdog
  // can no longer change the stop reason read below.
  state->watchdog.store(nullptr);
  watchdog->Close();
  watchdog.reset();

  bool stdout_unchanged = false;
  res.Stdout = DecodeConsoleOutput(proc->Stdout(), &stdout_unchanged);
  // The gathered answer holds only when Parse would read the lines the
  // adapter read.
  if (stdout_unchanged) res.Answer = proc->StreamedAnswer();
  res.Stderr = DecodeConsoleOutput(proc->Stderr());
  // A guard's stop is reported through Stopped and StopReason, separately from the wait's own
  // error.
  res.Err = err;
  res.Started = true;
  res.ExitCode = proc->ExitCode();
  res.StopReason = state->Reason();
  res.Stopped = !res.StopReason.empty();
  return res;
}

ParsedAnswer AnswerOf(const RuntimeAdapter& adapter, const RuntimeRunResult& r) {
  if (r.Answer) return *r.Answer;
  return adapter.Parse(r.Stdout);
}

}  // namespace runtimes
