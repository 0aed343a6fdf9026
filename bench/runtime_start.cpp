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
// Usage: vt_bench_runtime_start [runs] [ballast MiB, default 1024]
#include <unistd.h>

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
  auto proc = runtimes::StartRuntime({}, adapter, spec, [](const std::string&, const std::string&, const std::string&) {});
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

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  if (runs < 1) runs = 1;
  runtimes::LaunchServices svc;
  svc.print = [](const std::string&) {};
  runtimes::SetLaunchServices(svc);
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
