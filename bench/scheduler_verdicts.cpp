// The Runtime scheduler's verdicts. (1) Warm caches: verdicts per second
// over 100 varied tasks against the thirteen built-in kinds (availability
// known, permissions read once per task), beside one ranking of the same
// thirteen kinds (the verdict's inner step), and as the executor asks: a
// fresh scheduler for every poll of the 100 tasks. (2) The first round of a pass:
// one verdict with nothing cached while thirteen fake Runtimes answer
// `--version` on PATH, some of them hanging, beside one `claude --version`
// when it is installed.
//
// Usage: vt_bench_scheduler_verdicts [rounds] [hanging]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/paths.h"
#include "run_program.h"
#include "front/config.h"
#include "gateway/client.h"
#include "platform/agent_path.h"
#include "runtimes/descriptors.h"
#include "runtimes/registry.h"
#include "selection/scheduler.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
// CPU time of the whole process (all threads): what the load of a shared
// machine does not stretch.
double CpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<vocab::CommandPayload> Tasks(const std::vector<std::string>& kinds) {
  const std::vector<std::string> texts = {"整理一下 README", "跑一下测试并修好失败的用例", "调研一下竞品写一份报告",
                                          "把 build 目录删掉", "生成 report.pdf", "修 bug"};
  std::vector<vocab::CommandPayload> out;
  for (int i = 0; i < 100; ++i) {
    vocab::CommandPayload t;
    t.id = "bench-task-" + std::to_string(i);
    t.text = texts[i % texts.size()];
    if (i % 4 == 1) t.tried_runtimes = {kinds[i % kinds.size()]};
    if (i % 7 == 2) t.follow_ups = {"再看一下日志"};
    out.push_back(std::move(t));
  }
  return out;
}

selection::SchedulerServices WarmServices(const std::vector<std::string>& kinds) {
  selection::SchedulerServices s;
  s.probe = [kinds](const platform::CancelToken&, std::string_view kind, std::string_view) {
    selection::Availability a;
    a.Kind = std::string(kind);
    const auto row = runtimes::LookupDescriptorByKind(kind);
    const size_t i = static_cast<size_t>(std::find(kinds.begin(), kinds.end(), a.Kind) - kinds.begin());
    if (!row || i % 3 == 2) {
      a.Hard = true;
      a.Bin = a.Kind;
      a.Why = "NOT_INSTALLED";
      return a;
    }
    a.Bin = "/opt/bench/" + a.Kind;
    a.New = row->New;
    a.Soft = i % 5 == 4;
    a.Why = "装着 1.0";
    return a;
  };
  s.cooling = [](std::string_view, const base::Time&) { return std::optional<selection::CooldownRow>(); };
  s.permissions = [](const platform::CancelToken&, gateway::Client&, const std::string&) {
    gateway::PermsResult r;
    r.perms.effective = {{"read", true}, {"write", true}, {"exec", true}};
    return r;
  };
  s.employees = [](const platform::CancelToken&, gateway::Client&) {
    return base::Result<std::vector<selection::Employee>>(std::vector<selection::Employee>{});
  };
  s.holdsSession = [](const front::Config&, std::string_view, std::string_view, std::string_view) { return false; };
  return s;
}

// Thirteen fake Runtimes in a fresh folder: `hanging` of them sleep on
// --version, the others print a version at once.
std::string FakeRuntimes(int hanging) {
  const std::string dir = platform::MakeTempDir(platform::TempDir(), "vt-bench-sched-").value();
  int n = 0;
  for (const auto& row : *runtimes::RuntimeRegistry()) {
    const std::string bin = runtimes::ProbeBinOf(row);
    if (bin.empty()) continue;
    const std::string path = dir + "/" + bin;
    std::ofstream(path) << (n++ < hanging ? "#!/bin/sh\nsleep 30\n" : "#!/bin/sh\necho \"" + bin + " 1.0.0\"\n");
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const int hanging = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<std::string> kinds;
  for (const auto& row : *runtimes::RuntimeRegistry()) kinds.push_back(row.Kind);

  front::Config cfg;
  cfg.api = "http://127.0.0.1:9";
  cfg.ws = "ws-bench";
  cfg.device = "cli-bench";
  gateway::Client client(cfg);
  const platform::CancelToken ctx;

  // (1) Warm caches.
  selection::RuntimeScheduler warm(cfg, nullptr, "", WarmServices(kinds));
  const auto tasks = Tasks(kinds);
  size_t picks = 0;
  std::vector<selection::LocalVerdict> warmed;  // the first verdicts fill every cache
  for (const auto& t : tasks) warmed.push_back(warm.Verdict(ctx, &client, t));
  auto t0 = Clock::now();
  double c0 = CpuSeconds();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& t : tasks) picks += warm.Verdict(ctx, &client, t).pick.size();
  }
  const double verdictSec = Seconds(t0);
  const double verdictCpu = CpuSeconds() - c0;
  const double verdicts = static_cast<double>(rounds) * tasks.size();

  t0 = Clock::now();
  c0 = CpuSeconds();
  size_t ranked = 0;
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < tasks.size(); ++i) {
      ranked += warm.RankLocally(base::Time::NowUTC(), tasks[i], warmed[i]).Candidates.size();
    }
  }
  const double rankSec = Seconds(t0);
  const double rankCpu = CpuSeconds() - c0;

  // As the executor asks: a fresh scheduler for every poll (its caches
  // start empty; the availability probe answers at once).
  const int polls = std::max(1, rounds / 4);
  t0 = Clock::now();
  c0 = CpuSeconds();
  for (int r = 0; r < polls; ++r) {
    selection::RuntimeScheduler pass(cfg, nullptr, "", WarmServices(kinds));
    for (const auto& t : tasks) picks += pass.Verdict(ctx, &client, t).pick.size();
  }
  const double pollSec = Seconds(t0);
  const double pollCpu = CpuSeconds() - c0;
  const double pollVerdicts = static_cast<double>(polls) * tasks.size();

  std::printf("warm verdicts: %zu kinds x %zu tasks, %d rounds\n", kinds.size(), tasks.size(), rounds);
  std::printf("  Verdict:               %10.0f verdicts/s  %8.2f us/verdict (cpu %.2f us)\n", verdicts / verdictSec,
              verdictSec * 1e6 / verdicts, verdictCpu * 1e6 / verdicts);
  std::printf("  reference: ranking of the same kinds alone: %10.0f/s  %8.2f us (cpu %.2f us)\n", verdicts / rankSec,
              rankSec * 1e6 / verdicts, rankCpu * 1e6 / verdicts);
  std::printf("  a fresh scheduler per poll of %zu tasks (%d polls): %10.0f verdicts/s  %8.2f us/verdict (cpu %.2f us)\n",
              tasks.size(), polls, pollVerdicts / pollSec, pollSec * 1e6 / pollVerdicts, pollCpu * 1e6 / pollVerdicts);

  // (2) First round with real probes of fake programs.
  const std::string dir = FakeRuntimes(hanging);
  platform::AddAgentPathPrefix(dir);
  selection::SchedulerServices cold = WarmServices(kinds);
  cold.probe = nullptr;  // the real probe: the programs on the agent's PATH
  selection::RuntimeScheduler first(cfg, nullptr, "", cold);
  t0 = Clock::now();
  selection::LocalVerdict v = first.Verdict(ctx, &client, tasks[0]);
  const double firstSec = Seconds(t0);
  std::printf("first round: 13 fake Runtimes on PATH, %d hanging on --version\n", hanging);
  std::printf("  first Verdict:         %10.1f ms  (pick: %s, %zu skipped)\n", firstSec * 1e3,
              v.pick.empty() ? "none" : v.pick.c_str(), v.skips.size());
  const double claude = bench::MeanRunMs({"claude", "--version"}, {}, 3);
  if (claude < 0) {
    std::printf("  reference: claude --version: not installed here\n");
  } else {
    std::printf("  reference: claude --version: %10.1f ms\n", claude);
  }
  std::printf("  (checksum %zu %zu)\n", picks % 7, ranked % 7);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
