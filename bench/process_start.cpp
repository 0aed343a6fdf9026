// What one process start costs: /bin/true and `git --version` started and
// waited for through platform::StartProcess, with the spawner that
// `vantrel run` makes (platform/spawner.h) and then without it (the keeper
// forked from this process), each beside the same program started directly
// (platform::StartDirect: posix_spawn) and by popen (which runs it through
// /bin/sh), interleaved so that the machine's load falls on all of them
// alike.
//
// For StartProcess two figures: start request → StartProcess returned (the
// program was executed: what a caller waits for before it can talk to
// the child) and start request → the exit reaped (the whole life of a
// short command, as the turn's git runs are).
//
// Usage: vt_bench_process_start [runs, default 200] [spawner|fork|both, default both]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/direct_start.h"
#include "platform/process.h"
#include "platform/spawner.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  std::vector<double> v;
  void Add(double ms) { v.push_back(ms); }
  double Median() const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[s.size() / 2];
  }
  double Min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
};

struct Program {
  const char* label;
  std::vector<std::string> argv;  // argv[0] a full path
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// StartProcess of the program with its output on the null device: the time
// until it returned and until the exit was reaped.
void ThroughStartProcess(const Program& p, Figures& started, Figures& done) {
  platform::ProcessSpec s;
  s.program = p.argv[0];
  s.args.assign(p.argv.begin() + 1, p.argv.end());
  s.out = platform::Stdio::Null();
  s.err = platform::Stdio::Null();
  const auto t0 = Clock::now();
  auto proc = platform::StartProcess(s);
  if (!proc.ok()) Fail("start failed: " + proc.error().message());
  const auto t1 = Clock::now();
  auto st = (*proc)->Wait();
  const auto t2 = Clock::now();
  if (!st.ok() || !st->ok()) Fail(std::string("run of ") + p.label + " failed");
  started.Add(Ms(t1 - t0));
  done.Add(Ms(t2 - t0));
}

// The reference start: the program as a direct child (posix_spawn on
// Linux), output on the null device.
double ThroughDirectStart(const Program& p) {
  platform::ProcessSpec s;
  s.program = p.argv[0];
  s.args.assign(p.argv.begin() + 1, p.argv.end());
  s.in = platform::Stdio::Inherit();
  s.err = platform::Stdio::SameAsStdout();
  const auto t0 = Clock::now();
  auto child = platform::StartDirect(s);
  if (!child.ok()) Fail("direct start failed: " + child.error().message());
  auto st = (*child)->Wait();
  const double ms = Ms(Clock::now() - t0);
  if (!st.ok() || !st->ok()) Fail("direct start run failed");
  return ms;
}

double ThroughPopen(const Program& p) {
  std::string cmd;
  for (const auto& a : p.argv) cmd += a + " ";
  cmd += ">/dev/null 2>&1";
  const auto t0 = Clock::now();
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) Fail("popen failed");
  const int st = ::pclose(f);
  const double ms = Ms(Clock::now() - t0);
  if (st != 0) Fail("popen run failed");
  return ms;
}

void Measure(const char* how, const std::vector<Program>& programs, int runs) {
  std::printf("starts %s, %d runs each (median / min, ms)\n", how, runs);
  for (const Program& p : programs) {
    Figures started, done, spawn, popen;
    // Warm the caches (the program's pages, the keeper's first start).
    for (int i = 0; i < 3; ++i) ThroughStartProcess(p, started, done);
    started = {};
    done = {};
    for (int i = 0; i < runs; ++i) {
      // The order turns from run to run, so that no kind always follows
      // the same other kind.
      std::function<void()> kinds[] = {
          [&] { ThroughStartProcess(p, started, done); },
          [&] { spawn.Add(ThroughDirectStart(p)); },
          [&] { popen.Add(ThroughPopen(p)); },
      };
      for (int k = 0; k < 3; ++k) kinds[(k + i) % 3]();
    }
    std::printf("  %s\n", p.label);
    std::printf("    StartProcess → returned          %8.3f / %8.3f\n", started.Median(), started.Min());
    std::printf("    StartProcess → exit reaped       %8.3f / %8.3f\n", done.Median(), done.Min());
    std::printf("    reference: posix_spawn → reaped  %8.3f / %8.3f\n", spawn.Median(), spawn.Min());
    std::printf("    reference: popen → pclose        %8.3f / %8.3f\n", popen.Median(), popen.Min());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::string mode = argc > 2 ? argv[2] : "both";
  if (mode != "spawner" && mode != "fork" && mode != "both") {
    std::fprintf(stderr, "usage: %s [runs] [spawner|fork|both]\n", argv[0]);
    return 2;
  }
  const char* git = std::getenv("VT_BENCH_GIT");
  std::vector<Program> programs = {
      {"/bin/true", {"/bin/true"}},
      {"git --version", {git != nullptr ? git : "/usr/bin/git", "--version"}},
  };
  if (mode != "fork") {
    if (auto err = platform::StartSpawner(); !err.ok()) Fail("no spawner: " + err.message());
    Measure("through the spawner", programs, runs);
    platform::StopSpawner();
  }
  if (mode != "spawner") Measure("forking this process (no spawner)", programs, runs);
  return 0;
}
