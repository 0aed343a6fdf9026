// Time from a start request to the first output line of a scripted Runtime:
// through the launcher (overlays, scrub, checks, tree tracking, line reader
// and progress parsing), beside starting the same script directly with
// `sh -c` through popen and reading its first line.
//
// Usage: vt_bench_runtime_start [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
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
  std::vector<double> launcher, direct;
  for (int i = 0; i < runs; ++i) {
    launcher.push_back(LauncherFirstLineMs());
    direct.push_back(DirectFirstLineMs());
  }
  std::printf("start request to first output line, %d runs (median / min, ms)\n", runs);
  std::printf("  launcher (StartRuntime)   %8.3f / %8.3f\n", Median(launcher),
              *std::min_element(launcher.begin(), launcher.end()));
  std::printf("  reference: popen sh -c    %8.3f / %8.3f\n", Median(direct),
              *std::min_element(direct.begin(), direct.end()));
  return 0;
}
