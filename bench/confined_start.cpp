// A Runtime start inside the Linux OS boundary beside the same start without
// it: the same program (a fake Runtime that prints one line and exits, run
// by /bin/sh), started and waited for N times each, interleaved. Also the
// parts of the confined start: the wrap (grant set, rules, rule set) and the
// start through its starter.
//
// Reference: the unconfined start of the same program through the same
// process start.
//
// Usage: vt_bench_confined_start [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "enforce/linux_boundary.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const auto& support = platform::ProbeFsBoundary();
  if (!support.available) {
    std::printf("no Landlock boundary here: %s\n", support.text.c_str());
    return 0;
  }
  char tmpl[] = "/tmp/vt-bench-confined-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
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

  std::vector<double> plain, wrap, confined, total;
  std::size_t rules = 0;
  for (int i = 0; i < runs; ++i) {
    platform::ProcessSpec s;
    s.program = runtime;
    s.env = cmd.env;
    s.dir = ws;
    auto t0 = Clock::now();
    startAndWait(nullptr, s);
    plain.push_back(Us(Clock::now() - t0));

    auto t1 = Clock::now();
    runtimes::SandboxWrap w = enforce::WrapWithLandlock(cmd, &plan, host);
    auto t2 = Clock::now();
    if (!w.starter) {
      std::fprintf(stderr, "no starter: %s\n", w.description.c_str());
      return 1;
    }
    if (i == 0) std::printf("boundary: %s\n", w.description.c_str());
    s.env = w.cmd.env;
    startAndWait(w.starter, s);
    auto t3 = Clock::now();
    wrap.push_back(Us(t2 - t1));
    confined.push_back(Us(t3 - t2));
    total.push_back(Us(t3 - t1));
    (void)rules;
  }
  fs::remove_all(root);

  const double p = Median(plain), c = Median(confined), wr = Median(wrap), t = Median(total);
  std::printf("%d runs each, medians (start to exit of a fake Runtime):\n", runs);
  std::printf("  reference: unconfined start             %9.0f us\n", p);
  std::printf("  confined start through its starter      %9.0f us   (+%.0f us)\n", c, c - p);
  std::printf("  wrap: grant set, rules, rule set         %9.0f us\n", wr);
  std::printf("  confined in all (wrap + start)          %9.0f us   (+%.0f us over the reference)\n", t, t - p);
  return 0;
}
