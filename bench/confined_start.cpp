// A Runtime start inside the Linux OS boundary beside the same start without
// it: the same program (a fake Runtime that prints one line and exits, run
// by /bin/sh), started and waited for N times each, interleaved. Also the
// parts of the confined start: the wrap (grant set, rules, rule set), the
// start through its starter, and starts that add one piece of the confined
// start at a time (steps of their own code: one that does nothing, one that
// sets no-new-privileges, one that enters a Landlock domain without rules;
// and the run's rule set, whose step the child makes as system calls,
// without the starter).
// Beside each start: the page faults of the processes it made (the keeper
// and the child), a count the machine's load does not change.
//
// Reference: the unconfined start of the same program through the same
// process start.
//
// Starts go through the spawner, made first thing as `vantrel run` makes
// it (the steps of code of their own still fork this process, as they do
// there); with VT_BENCH_NO_SPAWNER set they fork this process, as a
// command without the spawner does.
//
// Usage: vt_bench_confined_start [runs] [kind]
// With a kind (plain, confined, noop, nnp, bare, rules), only starts of
// that kind are made, so that counters (perf stat) can be read for one
// kind.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "enforce/linux_boundary.h"
#include "platform/boundary_parts.h"
#include "platform/entry_ops.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_copy.h"
#include "platform/resource_usage.h"
#include "platform/spawner.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

long ChildFaults() {
  const auto u = platform::WaitedChildrenUsage().value_or(platform::ChildrenUsage{});
  return u.minor_faults + u.major_faults;
}
long OwnFaults() { return platform::PageFaults(); }

// A step that does nothing: what running a step of its own code in the
// child costs (the page its code lies on, first touched there).
class NoopStep final : public platform::ChildStep {
 public:
  int Apply() const noexcept override { return 0; }
  const char* Name() const noexcept override { return "nothing"; }
};

struct Part {
  explicit Part(const char* n) : name(n) {}
  const char* name;
  std::vector<double> us;
  long faults = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const bool spawner = std::getenv("VT_BENCH_NO_SPAWNER") == nullptr;
  if (spawner) {
    if (auto err = platform::StartSpawner(); !err.ok()) {
      std::fprintf(stderr, "no spawner: %s\n", err.message().c_str());
      return 1;
    }
  }
  std::printf("starts %s\n", spawner ? "go through the spawner" : "fork this process");
  const auto& support = platform::ProbeFsBoundary();
  if (!support.available) {
    std::printf("no Landlock boundary here: %s\n", support.text.c_str());
    return 0;
  }
  auto made = platform::MakeTempDir(platform::TempDir(), "vt-bench-confined-");
  if (!made.ok()) return 1;
  const std::string root = *made;
  const std::string ws = root + "/ws", home = root + "/home";
  fs::create_directories(ws);
  fs::create_directories(home + "/.config");
  fs::create_directories(home + "/.ssh");
  fs::create_directories(root + "/bin");
  const std::string runtime = root + "/bin/fake-runtime";
  std::ofstream(runtime) << "#!/bin/sh\necho '{\"type\":\"result\",\"result\":\"ok\"}'\n";
  fs::permissions(runtime, fs::perms::owner_all);

  enforce::SandboxPlan plan;
  plan.Workspace = ws;
  plan.Granted = {{"read", true}, {"write", true}};
  plan.StateDirs = {home + "/.config"};
  plan.CredentialDenyRead = {home + "/.ssh"};
  plan.ExecAllow = {root + "/bin"};
  enforce::LinuxWrapHost host;
  host.home = home;
  host.toolchainRoots = {root + "/toolchains"};
  host.boundarySwitch.enabled = [](const std::vector<std::string>&) { return std::pair<bool, std::string>{true, ""}; };

  runtimes::PreparedCommand cmd;
  cmd.program = runtime;
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home};

  auto startAndWait = [&](const std::shared_ptr<runtimes::SandboxStarter>& starter, platform::ProcessSpec s) {
    platform::CancelToken ctx;
    auto p = starter ? starter->Start(ctx, s) : platform::StartProcess(s);
    if (!p.ok()) {
      std::fprintf(stderr, "start failed: %s\n", p.error().message().c_str());
      std::exit(1);
    }
    auto st = (*p)->Wait();
    if (!st.ok() || !st->ok()) {
      std::fprintf(stderr, "run failed\n");
      std::exit(1);
    }
  };
  // One start and wait of `s`, timed, with the page faults of what it made.
  auto timed = [&](Part& part, const std::function<void()>& run) {
    const long f0 = ChildFaults();
    const auto t0 = Clock::now();
    run();
    part.us.push_back(Us(Clock::now() - t0));
    part.faults += ChildFaults() - f0;
  };

  platform::ProcessSpec base;
  base.program = runtime;
  base.env = cmd.env;
  base.dir = ws;

  // The run's rule set, built once, for the starts without the starter.
  runtimes::SandboxWrap ruled = enforce::WrapWithLandlock(cmd, &plan, host);
  std::shared_ptr<const platform::ChildStep> runRules;
  {
    std::string tmpDir;
    for (const auto& e : *ruled.cmd.env) {
      if (e.rfind("TMPDIR=", 0) == 0) tmpDir = e.substr(7);
    }
    auto rr = enforce::LinuxRulesForRun(cmd, plan, *cmd.env, {}, home, tmpDir, host);
    if (!rr.ok()) {
      std::fprintf(stderr, "rules: %s\n", rr.error().message().c_str());
      return 1;
    }
    auto b = platform::FsBoundary::Prepare(rr->rules);
    if (!b.ok()) {
      std::fprintf(stderr, "rule set: %s\n", b.error().message().c_str());
      return 1;
    }
    runRules = *b;
  }
  auto noop = std::make_shared<NoopStep>();
  auto nnp = platform::NoNewPrivilegesStep();
  auto bare = platform::BareDomainStep();
  for (const auto* step : {&nnp, &bare}) {
    if (!step->ok()) {
      std::fprintf(stderr, "%s\n", step->error().message().c_str());
      return 1;
    }
  }

  Part plain("reference: unconfined start"), confined("confined start through its starter");
  Part wrapPart("wrap: grant set, rules, rule set"), total("confined in all (wrap + start)");
  Part withNoop("own-code step that does nothing"), withNnp("own-code step: no-new-privileges");
  Part withBare("own-code step: domain without rules"), withRules("the run's rule set, no starter");
  auto stepped = [&](const std::shared_ptr<const platform::ChildStep>& step) {
    platform::ProcessSpec s = base;
    s.child_steps.push_back(step);
    startAndWait(nullptr, s);
  };
  // The order turns from run to run: a start may pay for what the one
  // before it left behind (a process being torn down), so no kind always
  // follows the same other kind.
  std::vector<std::function<void(int)>> kinds = {
      [&](int) { timed(plain, [&] { startAndWait(nullptr, base); }); },
      [&](int i) {
        const long f1 = OwnFaults();
        auto t1 = Clock::now();
        runtimes::SandboxWrap w = enforce::WrapWithLandlock(cmd, &plan, host);
        auto t2 = Clock::now();
        wrapPart.faults += OwnFaults() - f1;
        if (!w.starter) {
          std::fprintf(stderr, "no starter: %s\n", w.description.c_str());
          std::exit(1);
        }
        if (i == 0) std::printf("boundary: %s\n", w.description.c_str());
        platform::ProcessSpec s = base;
        s.env = w.cmd.env;
        timed(confined, [&] { startAndWait(w.starter, s); });
        auto t3 = Clock::now();
        wrapPart.us.push_back(Us(t2 - t1));
        total.us.push_back(Us(t3 - t1));
      },
      [&](int) { timed(withNoop, [&] { stepped(noop); }); },
      [&](int) { timed(withNnp, [&] { stepped(*nnp); }); },
      [&](int) { timed(withBare, [&] { stepped(*bare); }); },
      [&](int) { timed(withRules, [&] { stepped(runRules); }); },
  };
  const char* const kindNames[] = {"plain", "confined", "noop", "nnp", "bare", "rules"};
  if (argc > 2) {
    const auto* named = std::find_if(std::begin(kindNames), std::end(kindNames),
                                     [&](const char* n) { return std::strcmp(n, argv[2]) == 0; });
    if (named == std::end(kindNames)) {
      std::fprintf(stderr, "unknown kind %s\n", argv[2]);
      return 2;
    }
    auto& only = kinds[static_cast<std::size_t>(named - std::begin(kindNames))];
    for (int i = 0; i < runs; ++i) only(i);
    ruled = {};
    fs::remove_all(root);
    return 0;
  }
  for (int i = 0; i < runs; ++i) {
    for (std::size_t k = 0; k < kinds.size(); ++k) kinds[(k + static_cast<std::size_t>(i)) % kinds.size()](i);
  }
  // The wrap's parts, each timed alone. Without the spawner each runs right
  // after a fork, as the wrap does after a start then: the fork leaves this
  // process's pages write-protected, so each page a part writes first costs
  // a page fault.
  // The wrap takes a temp folder made ahead, during the start before it;
  // making and removing one is timed here as what that keeps off the wrap.
  Part tempPart("a temp folder (make, remove)"), rulesPart("grant set and rules");
  Part setPart("rule set (open the paths, add the rules)");
  std::size_t ruleCount = 0;
  for (int i = 0; i < runs; ++i) {
    if (!spawner) (void)platform::RunInCopy([](std::string&) { return true; });
    const long f0 = OwnFaults();
    auto t0 = Clock::now();
    auto dir = platform::MakeTempDir(root, "run-");
    if (!dir.ok() || !platform::RemoveEmptyDir(*dir).ok()) return 1;
    auto t1 = Clock::now();
    const long f1 = OwnFaults();
    auto rr = enforce::LinuxRulesForRun(cmd, plan, *cmd.env, {}, home, root + "/run-tmp", host);
    auto t2 = Clock::now();
    const long f2 = OwnFaults();
    if (!rr.ok()) return 1;
    auto b = platform::FsBoundary::Prepare(rr->rules);
    auto t3 = Clock::now();
    if (!b.ok()) return 1;
    ruleCount = rr->rules.size();
    tempPart.faults += f1 - f0;
    rulesPart.faults += f2 - f1;
    setPart.faults += OwnFaults() - f2;
    tempPart.us.push_back(Us(t1 - t0));
    rulesPart.us.push_back(Us(t2 - t1));
    setPart.us.push_back(Us(t3 - t2));
  }
  ruled = {};
  fs::remove_all(root);

  const double p = Median(plain.us), c = Median(confined.us), wr = Median(wrapPart.us), t = Median(total.us);
  auto faults = [&](const Part& part) { return static_cast<double>(part.faults) / runs; };
  std::printf("%d runs each, medians (start to exit of a fake Runtime):\n", runs);
  std::printf("  reference: unconfined start             %9.0f us   (%.1f page faults)\n", p, faults(plain));
  std::printf("  confined start through its starter      %9.0f us   (+%.0f us; %.1f page faults)\n", c, c - p,
              faults(confined));
  std::printf("  wrap: grant set, rules, rule set         %9.0f us   (%.1f page faults of this process)\n", wr,
              faults(wrapPart));
  std::printf("  confined in all (wrap + start)          %9.0f us   (+%.0f us over the reference)\n", t, t - p);
  std::printf("parts of the wrap, each run %s (%zu rules asked for):\n",
              spawner ? "alone" : "right after a fork", ruleCount);
  for (const Part* part : {&tempPart, &rulesPart, &setPart}) {
    std::printf("  %-38s %9.0f us   (%.1f page faults of this process)\n", part->name, Median(part->us), faults(*part));
  }
  std::printf("parts of the confined start (each alone, beside the reference):\n");
  for (const Part* part : {&withNoop, &withNnp, &withBare, &withRules}) {
    const double m = Median(part->us);
    std::printf("  %-38s %9.0f us   (%+.0f us; %.1f page faults)\n", part->name, m, m - p, faults(*part));
  }
  return 0;
}
