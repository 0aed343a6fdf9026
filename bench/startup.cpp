// Start-up cost of `vantrel version` (which runs the start-up hygiene) with
// 0, 1,000 and 10,000 files in sessions/, beside /bin/true and a plain C++
// hello compiled here, and the hygiene pass timed in-process. The roots are
// left to settle first, so that the steady state (the session sweep skipped
// while its folders are unchanged) is what the program runs are timed in;
// the full sweep, as a start-up after a change runs it, is timed in-process.
//
// Usage: vt_bench_startup [path/to/vantrel] [runs]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "platform/paths.h"
#include "run_program.h"
#include "front/io.h"
#include "front/local_state.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::MeanRunMs;

// A configuration root whose sessions/ holds n files: session id, .task and
// .home companions, the homes existing (so every run does the same work).
std::string MakeRoot(const fs::path& base, int n) {
  fs::path root = base / ("root-" + std::to_string(n));
  fs::create_directories(root / "sessions");
  fs::create_directories(root / "runtime-homes/codex-0000000000000000");
  std::string home = (root / "runtime-homes/codex-0000000000000000").string();
  for (int i = 0; i < n; ++i) {
    std::string name = std::string("s").append(std::to_string(i / 3));
    const char* suffix[] = {"", ".task", ".home"};
    std::ofstream(root / "sessions" / (name + suffix[i % 3])) << (i % 3 == 2 ? home : "id");
  }
  return root.string();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self = fs::canonical("/proc/self/exe");
  std::string vantrel = argc > 1 ? argv[1] : (self.parent_path().parent_path() / "apps/vantrel/vantrel").string();
  int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  if (!fs::exists(vantrel)) {
    std::fprintf(stderr, "vantrel not found at %s (pass its path as the first argument)\n", vantrel.c_str());
    return 2;
  }
  fs::path base = fs::temp_directory_path() / ("vt-bench-startup-" + std::to_string(platform::CurrentPid()));
  fs::create_directories(base);

  // The plain C++ reference, compiled here with the system compiler.
  std::string hello = (base / "hello").string();
  {
    std::ofstream(base / "hello.cpp") << "#include <iostream>\nint main() { std::cout << \"hello\\n\"; }\n";
    std::string cmd = "c++ -O2 -o " + hello + " " + (base / "hello.cpp").string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) hello.clear();
  }

  std::printf("start-up, mean of %d runs (ms)\n", runs);
  std::printf("  %-34s %8.3f\n", "/bin/true", MeanRunMs({"/bin/true"}, {}, runs));
  if (!hello.empty()) {
    std::printf("  %-34s %8.3f\n", "plain C++ hello (c++ -O2)", MeanRunMs({hello}, {}, runs));
  } else {
    std::printf("  %-34s %8s\n", "plain C++ hello", "(no c++)");
  }
  for (int n : {0, 1000, 10000}) MakeRoot(base, n);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // longer than the sweep's settle time
  for (int n : {0, 1000, 10000}) {
    std::string root = (base / ("root-" + std::to_string(n))).string();
    std::string label = "vantrel version, sessions/=" + std::to_string(n);
    double ms = MeanRunMs({vantrel, "version"}, {"MARROWBAY_CONFIG_DIR=" + root}, runs);
    std::printf("  %-34s %8.3f\n", label.c_str(), ms);
  }

  // The hygiene pass alone, in this process.
  base::BuildStamps stamps{"1.0.2", "202612140000", "5eedc0de0001"};
  std::ostringstream out, err;
  front::Io io{out, err};
  std::printf("hygiene pass in-process, mean of %d (ms)\n", runs);
  for (int n : {0, 1000, 10000}) {
    std::string root = (base / ("root-" + std::to_string(n))).string();
    front::EnsureLocalRuntimeStateAt(root, stamps, base::Time::Now(), io, {});
    auto t0 = Clock::now();
    for (int i = 0; i < runs; ++i) front::EnsureLocalRuntimeStateAt(root, stamps, base::Time::Now(), io, {});
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / runs;
    std::printf("  %-34s %8.3f\n", ("sessions/=" + std::to_string(n)).c_str(), ms);
  }
  std::printf("full session sweep in-process (a start after a change), mean of %d (ms)\n", runs);
  for (int n : {0, 1000, 10000}) {
    std::string root = (base / ("root-" + std::to_string(n))).string();
    auto t0 = Clock::now();
    for (int i = 0; i < runs; ++i) front::HygieneStaleRuntimeSessions(root);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / runs;
    std::printf("  %-34s %8.3f\n", ("sessions/=" + std::to_string(n)).c_str(), ms);
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
