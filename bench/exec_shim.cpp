// Cost of a guarded command: `git --version` and `grep -q x file`, 1,000
// runs each, started directly, through a do-nothing static shim (the floor
// of any shim: it only execs the real program) and through the exec guard's
// shim (vantrel-guard, the guard's own program, under the command's name in
// a real gate, judging the command and writing its journal line before it
// execs the real program). The runs
// of the three ways are interleaved so that load on the machine falls on
// all of them alike. Beside the wall times it prints the page faults and
// CPU time of each way (from the children's resource usage), which load on
// the machine does not change the way it changes wall time.
//
// Usage: vt_bench_exec_shim [runs] [--keep]
// With --keep the gate stays in place after the runs and the command lines
// of the exec guard's way are printed (env + argv), for profiling one start.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "enforce/exec_gate.h"
#include "enforce/path_search.h"
#include "platform/direct_start.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/resource_usage.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Way {
  std::string label;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::vector<double> ms;
  std::vector<double> faults;  // minor page faults of the whole command
  std::vector<double> cpu_ms;  // user + system CPU of the whole command
};

// One run of the way's command, its output on the null device; its page
// faults and CPU from its resource usage.
double Spawn(Way& w) {
  platform::ProcessSpec spec;
  spec.program = w.argv[0];
  spec.args.assign(w.argv.begin() + 1, w.argv.end());
  spec.env = w.env;
  spec.in = platform::Stdio::Inherit();
  auto t0 = Clock::now();
  auto child = platform::StartDirect(spec);
  if (!child.ok()) return -1;
  auto status = (*child)->Wait();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const auto used = (*child)->Usage().value_or(platform::ChildrenUsage{});
  w.faults.push_back(static_cast<double>(used.minor_faults + used.major_faults));
  w.cpu_ms.push_back(used.cpu_seconds * 1e3);
  if (!status.ok() || !status->ok()) {
    std::fprintf(stderr, "%s: %s failed (%s)\n", w.label.c_str(), w.argv[0].c_str(),
                 status.ok() ? status->ToString().c_str() : status.error().message().c_str());
    std::exit(1);
  }
  return ms;
}

double Mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (runs < 1) runs = 1000;
  const bool keep = argc > 2 && std::string(argv[2]) == "--keep";
  auto tmpl = platform::MakeTempDir(platform::TempDir(), "vt-bench-shim-");
  if (!tmpl.ok()) return 1;
  const fs::path root = *tmpl;
  fs::create_directories(root / "ws");
  std::ofstream(root / "ws/file") << "a line with x in it\n";
  std::error_code cd;
  fs::current_path(root / "ws", cd);
  if (cd) return 1;

  const std::string sys_path = "/usr/bin:/bin";
  enforce::GateEnv genv;
  genv.gate_root = (root / "gate").string();
  genv.self_exe = VANTREL_BIN;
  genv.path = sys_path;
  vocab::ScopedPerms scope;
  scope.TaskID = "bench";
  scope.Workspace = (root / "ws").string();
  scope.Device = {{"read", true}, {"exec", true}};
  auto gate = enforce::PrepareExecGate("bench", "claude", std::chrono::seconds(0), scope, genv);
  if (!gate->Built()) {
    std::fprintf(stderr, "no gate: %s\n", gate->reason().c_str());
    return 1;
  }
  fs::create_directories(root / "noop");

  struct Command {
    std::string name;
    std::vector<std::string> args;
  };
  std::vector<Command> commands = {{"git", {"--version"}}, {"grep", {"-q", "x", "file"}}};
  std::printf("%d runs each, interleaved; milliseconds per command (mean / median)\n", runs);
  std::printf("the guard's program: %s\n\n", enforce::ExecGuardShimBin(genv).path.c_str());
  std::printf("%-22s %-16s %8s %8s %10s %10s %8s %8s\n", "command", "way", "mean", "median", "vs no-op", "added",
              "faults", "cpu ms");
  for (const auto& c : commands) {
    auto real = enforce::LookPathExcluding(c.name, sys_path, "");
    if (!real.ok()) {
      std::fprintf(stderr, "%s\n", real.error().message().c_str());
      return 1;
    }
    const std::string noop = (root / "noop" / c.name).string();
    fs::copy_file(NOOP_SHIM, noop, fs::copy_options::overwrite_existing);
    fs::permissions(noop, fs::perms::owner_all);
    const std::string real_dir = fs::path(*real).parent_path().string();
    std::vector<std::string> base_env = {"PATH=" + sys_path, "LANG=C"};
    Way direct{"direct", {*real}, base_env, {}, {}, {}};
    Way floor{"do-nothing shim", {noop}, base_env, {}, {}, {}};
    floor.env.push_back("VT_NOOP_REAL_DIR=" + real_dir);
    Way ours{"exec guard shim", {gate->shim_dir() + "/" + c.name}, gate->Env(base_env), {}, {}, {}};
    for (auto* w : {&direct, &floor, &ours}) w->argv.insert(w->argv.end(), c.args.begin(), c.args.end());
    std::vector<Way*> ways = {&direct, &floor, &ours};
    for (auto* w : ways) {  // warm the caches
      Spawn(*w);
      w->faults.clear();
      w->cpu_ms.clear();
    }
    for (int i = 0; i < runs; ++i) {
      for (auto* w : ways) w->ms.push_back(Spawn(*w));
    }
    std::string text = c.name;
    for (const auto& a : c.args) {
      text += ' ';
      text += a;
    }
    if (keep) {
      std::string line = "cd " + (root / "ws").string() + " && env -i";
      for (const auto& e : ours.env) {
        line += " '";
        line += e;
        line += '\'';
      }
      for (const auto& a : ours.argv) {
        line += ' ';
        line += a;
      }
      std::printf("# %s\n", line.c_str());
    }
    for (auto* w : ways) {
      double ratio = Mean(w->ms) / Mean(floor.ms);
      double added = Mean(w->ms) - Mean(floor.ms);
      std::printf("%-22s %-16s %8.3f %8.3f %9.2fx %9.3f %8.1f %8.3f\n", text.c_str(), w->label.c_str(), Mean(w->ms),
                  Median(w->ms), ratio, added, Mean(w->faults), Mean(w->cpu_ms));
    }
  }
  std::printf("\ngoal: exec guard shim at most 1.15x the do-nothing shim, under 0.3 ms added\n");
  if (auto load = platform::LoadAverage()) std::printf("load average while measured: %.1f\n", *load);
  if (keep) std::exit(0);  // the gate's destructor would remove it
  gate->Close();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
