// The tool channel's glob and LSP tools, side by side in one run:
//  - marrowbay_glob "**/*.go" over a tree of 200,000 entries (about 2,000
//    of them .go files, so the walk visits the whole tree) beside
//    `find ROOT -name '*.go'` and `git ls-files '*.go'` in the same tree;
//  - marrowbay_lsp references of a name over 500 Go files of one folder
//    beside `grep -rwn NAME FOLDER`.
// Both tools run in-process on a started tool server (the request as the
// server handles it); the references run their programs as processes. Each
// line gives the wall time and the CPU time (all threads, or the child's):
// on a shared machine the wall time swings with the load, the CPU time much
// less.
//
// Usage: vt_bench_glob_lsp [RUNS]   (default 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "cpu_time.h"
#include "enforce/gate_files.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "run_program.h"
#include "toolchannel/server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Timing {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// In this process: wall and CPU time of one call, averaged.
template <typename F>
Timing MeanMs(int runs, F&& f) {
  f();  // warm-up
  const double cpu0 = bench::ProcessCpuSeconds();
  auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return {Ms(Clock::now() - t0) / runs, (bench::ProcessCpuSeconds() - cpu0) * 1000 / runs};
}

// A program: wall and CPU time of one run, averaged.
Timing MeanProgramMs(const std::vector<std::string>& argv, int runs) {
  const double cpu0 = bench::ChildrenCpuSeconds();
  const double wall = bench::MeanRunMs(argv, {}, runs);
  // MeanRunMs runs the program once more to warm up.
  return {wall, (bench::ChildrenCpuSeconds() - cpu0) * 1000 / (runs + 1)};
}

void Line(const char* what, Timing t) {
  std::printf("  %-34s %9.1f ms  cpu %8.1f ms\n", what, t.wall_ms, t.cpu_ms);
}

void Line(const char* what, Timing t, const char* ratio, Timing ours) {
  std::printf("  %-34s %9.1f ms  cpu %8.1f ms   (%s = %.2f, cpu %.2f)\n", what, t.wall_ms, t.cpu_ms, ratio,
              ours.wall_ms / t.wall_ms, ours.cpu_ms / t.cpu_ms);
}

// The paths of a glob answer, without its truncation line.
std::size_t PathsIn(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at && text.compare(at, 3, "（") != 0) ++n;
    at = end + 1;
  }
  return n;
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// 400 folders of 499 files (the last of 498): every 100th a .go file.
// 200,000 entries with the folders and the root, the walk's whole budget.
void MakeTree(const std::string& root) {
  for (int d = 0; d < 400; ++d) {
    std::string dir = root + "/pkg" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < (d == 399 ? 498 : 499); ++f) {
      const bool go = f % 100 == 0;
      Write(dir + "/f" + std::to_string(f) + (go ? ".go" : ".txt"), go ? "package p\n" : "x\n");
    }
  }
}

// 500 Go files of about 330 lines, each using `Target` twice.
void MakeGoFolder(const std::string& dir) {
  fs::create_directories(dir);
  for (int f = 0; f < 500; ++f) {
    std::string src = "package big\n\nimport \"fmt\"\n\n";
    for (int i = 0; i < 40; ++i) {
      src += "// helper number " + std::to_string(i) + " of file " + std::to_string(f) + "\n";
      src += "func helper" + std::to_string(f) + "_" + std::to_string(i) + "(x int) int {\n";
      // Two uses of Target a file (so all 500 files are searched below
      // the cap of 2,000 references) and a string that holds the name.
      const std::string callee = i < 2 ? "Target" : "helper" + std::to_string(f) + "_0";
      src += "\tif x > " + std::to_string(i) + " {\n\t\treturn " + callee + "(x) + len(\"Target\")\n\t}\n";
      src += "\tfmt.Println(x)\n\treturn x\n}\n";
    }
    Write(dir + "/file" + std::to_string(f) + ".go", src);
  }
  Write(dir + "/target.go", "package big\n\nfunc Target(x int) int { return x * 2 }\n");
}

std::unique_ptr<toolchannel::ToolServer> Server(const std::string& root, const std::string& gate_root) {
  enforce::GateContext c;
  c.task_id = "bench";
  c.scope_root = root;
  c.granted = {{"read", true}};
  fs::create_directories(gate_root + "/t-bench");
  const std::string gate = gate_root + "/t-bench/gate.json";
  if (!enforce::WriteGateContext(gate, c).ok()) std::exit(1);
  toolchannel::ToolServerParams p;
  p.root = root;
  p.task_id = "bench";
  p.perms = "read";
  p.gate = gate;
  toolchannel::ServerEnv env;
  env.gate_root = gate_root;
  auto s = toolchannel::ToolServer::Start(p, env);
  if (!s.ok()) {
    std::fprintf(stderr, "tool server: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  return std::move(*s);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  auto tmpl = platform::MakeTempDir(platform::TempDir(), "vt-bench-glob-");
  if (!tmpl.ok()) return 1;
  const std::string base = fs::canonical(*tmpl).string();
  const std::string tree = base + "/tree", gofolder = base + "/gofolder";
  std::printf("making the trees under %s …\n", base.c_str());
  MakeTree(tree);
  MakeGoFolder(gofolder);
  const bool git = std::system(("git -C '" + tree + "' init -q && git -C '" + tree + "' add -A >/dev/null 2>&1").c_str()) == 0;

  auto glob_server = Server(tree, base + "/gate");
  toolchannel::ToolResult g = glob_server->DoGlob("**/*.go", 5000);
  std::printf("\nglob **/*.go over 200,000 entries (%zu paths found%s)\n", PathsIn(g.text),
              g.text.find("（只列了前") == std::string::npos ? "" : ", truncated");
  const Timing ours = MeanMs(runs, [&] { (void)glob_server->DoGlob("**/*.go", 5000); });
  Line("marrowbay_glob", ours);
  Line("find ROOT -name '*.go'", MeanProgramMs({"find", tree, "-name", "*.go"}, runs), "glob / find", ours);
  if (git) {
    Line("git ls-files '*.go'", MeanProgramMs({"git", "-C", tree, "ls-files", "*.go"}, runs), "glob / git", ours);
  }

  auto lsp_server = Server(gofolder, base + "/gate2");
  toolchannel::ToolResult r = lsp_server->DoLsp("references", "target.go", "Target", "");
  const std::size_t refs = std::count(r.text.begin(), r.text.end(), '\n') + 1;
  std::printf("\nreferences of Target over 501 Go files (%zu found; grep also counts the string literals)\n", refs);
  const Timing lsp = MeanMs(runs, [&] { (void)lsp_server->DoLsp("references", "target.go", "Target", ""); });
  Line("marrowbay_lsp references", lsp);
  Line("grep -rwn Target FOLDER", MeanProgramMs({"grep", "-rwn", "Target", gofolder}, runs), "lsp / grep", lsp);
  fs::remove_all(base);
  return 0;
}
