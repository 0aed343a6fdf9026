// The Linux boundary's work for one Runtime start of a turn, on a plan made
// the way the turn makes it on this host (a claude run with read, write and
// exec in a workspace, its exec gate, tool journal, MCP configuration and
// permission rules file): the plan itself, the grant set, the rules (paths resolved,
// credential roots cut out) and the rule set (paths opened, rules added),
// each run N times on this thread. CPU time of the thread, medians.
//
// Reference: the same work for the plan a run gets without the turn's
// files (gate, journal, MCP configuration, rules file).
//
//   vt_bench_turn_wrap [runs] [part]
//   part: plan, grants, rules, ruleset or wrap (only that part, for profilers)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "enforce/boundary_grants.h"
#include "enforce/linux_boundary.h"
#include "enforce/sandbox_plan.h"
#include "platform/fs_boundary.h"
#include "vocab/toolchain_roots.h"

namespace {

namespace fs = std::filesystem;

double ThreadUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Time(int runs, const std::function<void()>& fn) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    const double t0 = ThreadUs();
    fn();
    us.push_back(ThreadUs() - t0);
  }
  return Median(us);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::string only = argc > 2 ? argv[2] : "";
  char tmpl[] = "/tmp/vt-bench-turn-wrap-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  const std::string ws = root + "/ws", home = root + "/home", cfg = home + "/.marrowbay";
  fs::create_directories(ws);
  for (const char* d : {".config", ".ssh", ".aws", ".claude", ".npm", ".cache"}) fs::create_directories(home + "/" + d);
  const std::string gate = cfg + "/gate/run-1", chan = root + "/chan", tmp = root + "/run-tmp";
  for (const std::string& d : {gate + "/shims", gate + "/verdicts", chan, tmp}) fs::create_directories(d);
  for (const std::string& f : {gate + "/gate.json", gate + "/journal.jsonl", gate + "/requests.jsonl",
                               chan + "/tool.jsonl", chan + "/mcp.json", chan + "/settings.json"}) {
    std::ofstream(f) << "\n";
  }
  fs::create_directories(root + "/bin");
  const std::string runtime = root + "/bin/claude";
  std::ofstream(runtime) << "#!/bin/sh\n";
  fs::permissions(runtime, fs::perms::owner_all);

  enforce::PlanEnv env = enforce::HostPlanEnv();
  env.home = home;
  env.configRoot = cfg;
  env.boundaryAvailable = true;
  env.getenv = [home](const std::string& n) { return n == "HOME" ? home : std::string(); };
  enforce::PlanRequest req;
  req.workspace = ws;
  req.granted = {{"read", true}, {"write", true}, {"exec", true}};
  req.kind = "claude";
  std::optional<enforce::SandboxPlan> base = enforce::SandboxPlanForScope(req, env);
  if (!base) {
    std::fprintf(stderr, "no plan\n");
    return 1;
  }
  enforce::SandboxPlan turn = *base;
  turn.ExecAllow.push_back(gate + "/shims");
  turn.ExecAllowLiteral = {"/bin/sh", "/bin/bash"};
  turn.ExecGateContext = gate + "/gate.json";
  turn.ExecGateJournal = gate + "/journal.jsonl";
  turn.ExecGateRequest = gate + "/requests.jsonl";
  turn.ExecGateVerdict = gate + "/verdicts";
  turn.RunTemp = tmp;
  turn.ToolJournal = chan + "/tool.jsonl";
  turn.McpConfig = chan + "/mcp.json";
  turn.PermRulesFile = chan + "/settings.json";

  enforce::LinuxWrapHost host;
  host.home = home;
  host.boundarySwitch.enabled = [](const std::vector<std::string>&) { return std::pair<bool, std::string>{true, ""}; };
  runtimes::PreparedCommand cmd;
  cmd.program = runtime;
  cmd.env = std::vector<std::string>{"PATH=" + gate + "/shims:/usr/local/bin:/usr/bin:/bin", "HOME=" + home,
                                     "MARROWBAY_EXEC_GATE=" + gate + "/gate.json", "TMPDIR=" + tmp};

  auto grants = [&](const enforce::SandboxPlan& plan) {
    enforce::BoundaryGrantInput in;
    in.os = platform::Os::kLinux;
    in.Plan = plan;
    in.RuntimeBin = runtime;
    in.Env = *cmd.env;
    in.TempDirs = {tmp};
    in.ToolchainRoots = vocab::ManagedToolchainRootsForLookup();
    in.UserProfile = home;
    in.PathListSep = std::string(1, ':');
    return enforce::BoundaryGrantSet(in);
  };
  auto rules = [&](const enforce::SandboxPlan& plan) {
    auto r = enforce::LinuxRulesForRun(cmd, plan, *cmd.env, {}, home, tmp, host);
    if (!r.ok()) {
      std::fprintf(stderr, "rules: %s\n", r.error().message().c_str());
      std::exit(1);  // the folder under /tmp is left for a look
    }
    return std::move(*r);
  };
  const enforce::LinuxRunRules turnRules = rules(turn), baseRules = rules(*base);
  auto ruleset = [&](const enforce::LinuxRunRules& r) {
    auto b = platform::FsBoundary::Prepare(r.rules);
    if (!b.ok()) {
      std::fprintf(stderr, "rule set: %s\n", b.error().message().c_str());
      std::exit(1);
    }
  };
  auto wrap = [&](const enforce::SandboxPlan& plan) {
    runtimes::SandboxWrap w = enforce::WrapWithLandlock(cmd, &plan, host);
    if (!w.starter) std::exit(1);
  };

  std::error_code ec;
  if (!only.empty()) {
    if (only == "plan") (void)Time(runs, [&] { (void)enforce::SandboxPlanForScope(req, env); });
    if (only == "grants") (void)Time(runs, [&] { (void)grants(turn); });
    if (only == "rules") (void)Time(runs, [&] { (void)rules(turn); });
    if (only == "ruleset") (void)Time(runs, [&] { ruleset(turnRules); });
    if (only == "wrap") (void)Time(runs, [&] { wrap(turn); });
    fs::remove_all(root, ec);
    return 0;
  }

  std::printf("the boundary of a turn's Runtime start, %d runs each, thread CPU medians:\n", runs);
  std::printf("  plan                      %8.1f us\n",
              Time(runs, [&] { (void)enforce::SandboxPlanForScope(req, env); }));
  std::printf("  grant set                 %8.1f us   (%zu grants)\n", Time(runs, [&] { (void)grants(turn); }),
              grants(turn).size());
  std::printf("  rules (grant set inside)  %8.1f us   (%zu rules)\n", Time(runs, [&] { (void)rules(turn); }),
              turnRules.rules.size());
  std::printf("  rule set                  %8.1f us\n", Time(runs, [&] { ruleset(turnRules); }));
  std::printf("  whole wrap                %8.1f us\n", Time(runs, [&] { wrap(turn); }));
  std::printf("reference: a plan without the turn's files\n");
  std::printf("  grant set                 %8.1f us   (%zu grants)\n", Time(runs, [&] { (void)grants(*base); }),
              grants(*base).size());
  std::printf("  rules (grant set inside)  %8.1f us   (%zu rules)\n", Time(runs, [&] { (void)rules(*base); }),
              baseRules.rules.size());
  std::printf("  whole wrap                %8.1f us\n", Time(runs, [&] { wrap(*base); }));
  fs::remove_all(root, ec);
  return 0;
}
