// Two figures of a Runtime's process tree, each beside a reference:
//
// 1. Peak memory of the agent while a Runtime floods standard output and
//    standard error at once (`yes`-style lines, 1 GiB on each stream by
//    default), through the launcher with line reading and progress parsing.
//    References: the bytes an unbounded capture would hold, and the time of
//    the same flood written straight to /dev/null by the shell.
// 2. Time for a stop to take a whole tree down: a Runtime with children in
//    its group and daemons that called setsid, all cooperative, then the
//    same with every process ignoring SIGTERM (the stop waits out its grace,
//    then kills). Reference: `kill -TERM -<group>` of the same cooperative
//    tree started directly, which never reaches the setsid daemons.
//
// Usage: vt_bench_runtime_tree [flood MiB per stream] [line bytes]

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/direct_start.h"
#include "platform/liveness.h"
#include "platform/paths.h"
#include "platform/process_signal.h"
#include "runtimes/launch.h"
#include "runtimes/launch_test_adapter.h"
#include "runtimes/proc_tree.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Peak resident memory since the last ResetPeak, in MiB.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double PeakMiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}
double RssMiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

void Flood(long long mib, int line) {
  const std::string gen = line <= 2 ? "yes" : "yes " + std::string(static_cast<std::size_t>(line - 1), 'y');
  const std::string bytes = std::to_string(mib * 1024 * 1024);
  const std::string script = "(" + gen + " | head -c " + bytes + ") & (" + gen + " | head -c " + bytes +
                             " >&2) & wait; echo last line";
  runtimes::testing::ScriptAdapter adapter(script);
  runtimes::RunSpec spec;
  spec.Dir = "/tmp";
  long long lines = 0;
  spec.OnLine = [&](std::string_view) { ++lines; };
  const double before = RssMiB();
  ResetPeak();
  auto t0 = Clock::now();
  auto proc = runtimes::StartRuntime({}, runtimes::testing::QuietLaunch(), adapter, spec, [](const std::string&, const std::string&, const std::string&) {});
  if (!proc.ok()) {
    std::fprintf(stderr, "start failed: %s\n", proc.error().message().c_str());
    std::exit(1);
  }
  (void)(*proc)->Wait();
  const double took = Ms(Clock::now() - t0);
  const double peak = PeakMiB();
  const bool noted = (*proc)->Stdout().find("输出太长") != std::string::npos;

  const std::string direct = "(" + gen + " | head -c " + bytes + ") >/dev/null & (" + gen + " | head -c " + bytes +
                             " >/dev/null) & wait";
  auto d0 = Clock::now();
  if (std::system(("sh -c '" + direct + "'").c_str()) != 0) std::exit(1);
  const double directMs = Ms(Clock::now() - d0);

  std::printf("flood: %lld MiB on standard output and %lld MiB on standard error, %d-byte lines\n", mib, mib, line);
  std::printf("  agent resident before            %10.1f MiB\n", before);
  std::printf("  agent peak during the flood      %10.1f MiB   (an unbounded capture holds %lld MiB)\n", peak,
              2 * mib);
  std::printf("  kept: stdout %zu bytes, stderr %zu bytes, note of the cut: %s\n", (*proc)->Stdout().size(),
              (*proc)->Stderr().size(), noted ? "yes" : "no");
  std::printf("  lines read %lld, time %10.0f ms   (reference: the same flood into /dev/null %8.0f ms)\n", lines,
              took, directMs);
}

// A tree: `children` processes in the Runtime's group and as many daemons
// that called setsid, all sleeping; with `ignoreTerm` every one of them
// ignores SIGTERM.
std::string TreeScript(int children, bool ignoreTerm) {
  const std::string trap = ignoreTerm ? "trap \"\" TERM; " : "";
  std::string s = ignoreTerm ? "trap '' TERM; " : "";
  for (int i = 0; i < children; ++i) {
    s += "sh -c '" + trap + "exec sleep 300' & ";
    s += "setsid sh -c '" + trap + "echo $$ >> daemons; exec sleep 300' & ";
  }
  s += "while [ $(cat daemons 2>/dev/null | wc -l) -lt " + std::to_string(children) + " ]; do sleep 0.01; done; ";
  s += "echo ready; sleep 300";
  return s;
}

double StopMs(int children, bool ignoreTerm, int* left) {
  const std::string dir = "/tmp/vt-bench-tree-" + std::to_string(platform::CurrentPid());
  std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str());
  runtimes::testing::ScriptAdapter adapter(TreeScript(children, ignoreTerm));
  runtimes::RunSpec spec;
  spec.Dir = dir;
  bool ready = false;
  std::mutex mu;
  std::condition_variable cv;
  spec.OnLine = [&](std::string_view l) {
    if (l != "ready") return;
    std::lock_guard<std::mutex> lock(mu);
    ready = true;
    cv.notify_all();
  };
  auto proc = runtimes::StartRuntime({}, runtimes::testing::QuietLaunch(), adapter, spec, [](const std::string&, const std::string&, const std::string&) {});
  if (!proc.ok()) std::exit(1);
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return ready; });
  }
  std::vector<long long> daemons;
  std::ifstream f(dir + "/daemons");
  for (long long p; f >> p;) daemons.push_back(p);
  auto t0 = Clock::now();
  runtimes::KillProcessGroup((*proc)->Pid());
  (void)(*proc)->Wait();
  const double ms = Ms(Clock::now() - t0);
  *left = 0;
  for (long long p : daemons) *left += platform::ProcessAlive(p) ? 1 : 0;
  std::system(("rm -rf " + dir).c_str());
  return ms;
}

// Reference: the cooperative tree started directly in a group of its own
// and stopped with kill -TERM -<group>, waiting for the root.
double DirectGroupStopMs(int children, int* left) {
  const std::string dir = "/tmp/vt-bench-tree-direct-" + std::to_string(platform::CurrentPid());
  std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str());
  platform::ProcessSpec ps;
  ps.program = "/bin/sh";
  ps.args = {"-c", TreeScript(children, false)};
  ps.dir = dir;
  ps.in = platform::Stdio::Inherit();
  ps.out = platform::Stdio::Pipe();
  ps.err = platform::Stdio::Inherit();
  auto root = platform::StartDirect(ps, platform::DirectOptions{.own_group = true});
  if (!root.ok()) std::exit(1);
  auto out = (*root)->TakeStdout();
  for (std::string l; l.find("ready") == std::string::npos;) {
    auto got = platform::ReadLine(*out);
    if (!got.ok()) break;
    l = *got;
  }
  std::vector<long long> daemons;
  std::ifstream f(dir + "/daemons");
  for (long long p; f >> p;) daemons.push_back(p);
  auto t0 = Clock::now();
  (void)platform::SignalProcessGroup((*root)->pid(), platform::ProcessSignal::kTerminate);
  (void)(*root)->Wait();
  const double ms = Ms(Clock::now() - t0);
  out.reset();
  *left = 0;
  for (long long p : daemons) *left += platform::ProcessAlive(p) ? 1 : 0;
  for (long long p : daemons) (void)platform::SignalProcess(p, platform::ProcessSignal::kKill);
  std::system(("rm -rf " + dir).c_str());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int line = argc > 2 ? std::atoi(argv[2]) : 2;

  Flood(mib, line);

  const int children = 10;
  int left = 0;
  std::printf("stop of a tree: %d children in the Runtime's group and %d setsid daemons\n", children, children);
  double coop = StopMs(children, false, &left);
  std::printf("  cooperative tree                  %8.1f ms, daemons left %d\n", coop, left);
  double stubborn = StopMs(children, true, &left);
  std::printf("  every process ignores SIGTERM     %8.1f ms, daemons left %d   (grace %lld ms)\n", stubborn, left,
              static_cast<long long>(runtimes::kTreeStopGrace.count()));
  double direct = DirectGroupStopMs(children, &left);
  std::printf("  reference: kill -TERM -<group>    %8.1f ms, daemons left %d\n", direct, left);
  return 0;
}
