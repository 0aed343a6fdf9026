// Time from a start request to the first output line of a scripted Runtime:
// through the launcher (overlays, scrub, checks, tree tracking, line reader
// and progress parsing), beside starting the same script directly with
// `sh -c` through popen and reading its first line.
//
// Then the same two again from a large process: this one holding a ballast
// of written memory and a few more threads, as a resident agent does after
// large tasks. A start that copies the process (fork) pays for its page
// tables, and again when the copy is torn down; popen's start borrows the
// process's memory until the exec and pays for neither.
//
// Beside each, where a plain start's time goes at that size: this
// process's fork alone (the call, and fork → the copy's first
// instruction), and start request → the started program's first
// instruction through StartProcess and through posix_spawn (which makes no
// copy of this process).
//
// Starts go through the spawner (platform/spawner.h), made first thing as
// the agent makes it; with "fork" as the third argument they fork this
// process, as without one.
//
// Usage: vt_bench_runtime_start [runs] [ballast MiB, default 1024] [spawner|fork]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/direct_start.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_copy.h"
#include "platform/spawner.h"
#include "runtimes/launch.h"
#include "runtimes/launch_test_adapter.h"

namespace {

using Clock = std::chrono::steady_clock;
const char* kScript = "echo P:think:first; exec sleep 0.05";

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Launcher: StartRuntime until OnLine sees the first line.
double LauncherFirstLineMs() {
  runtimes::testing::ScriptAdapter adapter(kScript);
  runtimes::RunSpec spec;
  spec.Dir = "/tmp";
  std::mutex mu;
  std::condition_variable cv;
  bool seen = false;
  Clock::time_point at;
  spec.OnLine = [&](std::string_view) {
    std::lock_guard<std::mutex> lock(mu);
    if (!seen) {
      seen = true;
      at = Clock::now();
      cv.notify_all();
    }
  };
  auto t0 = Clock::now();
  auto proc = runtimes::StartRuntime({}, runtimes::testing::QuietLaunch(), adapter, spec, [](const std::string&, const std::string&, const std::string&) {});
  if (!proc.ok()) {
    std::fprintf(stderr, "start failed: %s\n", proc.error().message().c_str());
    std::exit(1);
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return seen; });
  }
  double ms = std::chrono::duration<double, std::milli>(at - t0).count();
  (void)(*proc)->Wait();
  return ms;
}

// Reference: popen("sh -c ...") and fgets of the first line.
double DirectFirstLineMs() {
  std::string cmd = std::string("sh -c '") + kScript + "'";
  auto t0 = Clock::now();
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) std::exit(1);
  char buf[256];
  if (std::fgets(buf, sizeof buf, f) == nullptr) std::exit(1);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ::pclose(f);
  return ms;
}

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

long long NsOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string SelfExe() {
  auto self = platform::ExecutablePath();
  if (!self.ok()) std::exit(1);
  return *self;
}

// Reads the started program's clock stamp (ns) from its output.
long long ReadStamp(platform::PipeEnd& in) { return std::atoll(platform::ReadAll(in).value_or("").c_str()); }

struct ForkCost {
  double call_ms, running_ms;
};

// This process's fork with every signal blocked (as a start's fork is):
// the call's own time in the parent, and fork → the copy's first
// instruction.
ForkCost ForkOnce() {
  auto copy = platform::RunInCopy([](std::string& report) {
    report = std::to_string(NowNs());
    return true;
  });
  if (!copy.ok() || !copy->status.ok()) std::exit(1);
  const long long t0 = NsOf(copy->asked), t1 = NsOf(copy->returned);
  const long long tc = std::atoll(copy->report.c_str());
  return {(t1 - t0) / 1e6, (tc - t0) / 1e6};
}

// Start request → the program's first instruction (its main), through
// StartProcess.
double StartProcessToMainMs(const std::string& self) {
  platform::ProcessSpec ps;
  ps.program = self;
  ps.args = {"--stamp"};
  ps.env = std::vector<std::string>{};
  ps.out = platform::Stdio::Pipe();
  const long long t0 = NowNs();
  auto proc = platform::StartProcess(ps);
  if (!proc.ok()) {
    std::fprintf(stderr, "start failed: %s\n", proc.error().message().c_str());
    std::exit(1);
  }
  auto out = (*proc)->TakeStdout();
  const long long t1 = ReadStamp(*out);
  (void)(*proc)->Wait();
  return (t1 - t0) / 1e6;
}

// The same through posix_spawn (platform::StartDirect: no copy of this
// process).
double PosixSpawnToMainMs(const std::string& self) {
  platform::ProcessSpec ps;
  ps.program = self;
  ps.args = {"--stamp"};
  ps.env = std::vector<std::string>{};
  ps.in = platform::Stdio::Inherit();
  ps.out = platform::Stdio::Pipe();
  ps.err = platform::Stdio::Inherit();
  const long long t0 = NowNs();
  auto proc = platform::StartDirect(ps);
  if (!proc.ok()) std::exit(1);
  auto out = (*proc)->TakeStdout();
  const long long t1 = ReadStamp(*out);
  (void)(*proc)->Wait();
  return (t1 - t0) / 1e6;
}

// "VmRSS 35 MiB, VmPTE 180 kB, 9 threads" of this process.
std::string SizeNow() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return "?";
  long rss = -1, pte = -1, threads = -1;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::sscanf(line, "VmRSS: %ld", &rss);
    std::sscanf(line, "VmPTE: %ld", &pte);
    std::sscanf(line, "Threads: %ld", &threads);
  }
  std::fclose(f);
  char out[128];
  std::snprintf(out, sizeof out, "VmRSS %ld MiB, VmPTE %ld kB, %ld threads", rss / 1024, pte, threads);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--stamp") {
    std::printf("%lld\n", NowNs());
    return 0;
  }
  const bool fork_only = argc > 3 && std::string(argv[3]) == "fork";
  if (!fork_only) {
    if (auto err = platform::StartSpawner(); !err.ok()) {
      std::fprintf(stderr, "no spawner: %s\n", err.message().c_str());
      return 1;
    }
  }
  std::printf("starts %s\n", fork_only ? "fork this process" : "go through the spawner");
  const std::string self = SelfExe();
  int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  if (runs < 1) runs = 1;
  (void)LauncherFirstLineMs();  // warm caches
  (void)DirectFirstLineMs();
  const long ballastMiB = argc > 2 ? std::atol(argv[2]) : 1024;
  auto measure = [&](const char* what) {
    std::vector<double> launcher, direct;
    for (int i = 0; i < runs; ++i) {
      launcher.push_back(LauncherFirstLineMs());
      direct.push_back(DirectFirstLineMs());
    }
    std::printf("start request to first output line, %s, %d runs (median / min, ms)\n", what, runs);
    std::printf("  launcher (StartRuntime)   %8.3f / %8.3f\n", Median(launcher),
                *std::min_element(launcher.begin(), launcher.end()));
    std::printf("  reference: popen sh -c    %8.3f / %8.3f\n", Median(direct),
                *std::min_element(direct.begin(), direct.end()));
    std::vector<double> call, running, sp, ps;
    for (int i = 0; i < runs; ++i) {
      ForkCost f = ForkOnce();
      call.push_back(f.call_ms);
      running.push_back(f.running_ms);
      sp.push_back(StartProcessToMainMs(self));
      ps.push_back(PosixSpawnToMainMs(self));
    }
    std::printf("where a plain start's time goes (%s; median / min, ms)\n", SizeNow().c_str());
    std::printf("  fork of this process: the call   %8.3f / %8.3f\n", Median(call),
                *std::min_element(call.begin(), call.end()));
    std::printf("  fork → the copy running          %8.3f / %8.3f\n", Median(running),
                *std::min_element(running.begin(), running.end()));
    std::printf("  StartProcess → program's main    %8.3f / %8.3f\n", Median(sp),
                *std::min_element(sp.begin(), sp.end()));
    std::printf("  reference: posix_spawn → main    %8.3f / %8.3f\n", Median(ps),
                *std::min_element(ps.begin(), ps.end()));
  };
  measure("this small process");
  if (ballastMiB <= 0) return 0;

  // The ballast: written page by page, so every page is mapped.
  std::vector<std::unique_ptr<char[]>> ballast;
  for (long i = 0; i < ballastMiB; ++i) {
    ballast.emplace_back(new char[1 << 20]);
    for (int k = 0; k < (1 << 20); k += 4096) ballast.back()[k] = static_cast<char>(k + i);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> idle;
  for (int i = 0; i < 8; ++i) {
    idle.emplace_back([&] {
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  }
  char what[64];
  std::snprintf(what, sizeof what, "with %ld MiB written and 8 more threads", ballastMiB);
  measure(what);
  stop = true;
  for (auto& t : idle) t.join();
  return 0;
}
