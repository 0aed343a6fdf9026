// The tool channel's glob and LSP tools, side by side in one run:
//  - marrowbay_glob "**/*.go" over a tree of 200,000 entries (about 2,000
//    of them .go files, so the walk visits the whole tree) beside
//    `find ROOT -name '*.go'` and `git ls-files '*.go'` in the same tree;
//  - marrowbay_lsp references of a name over 500 Go files of one folder
//    beside `grep -rwn NAME FOLDER`.
// Both tools run in-process on a started tool server (the request as the
// server handles it); the references run their programs as processes.
//
// Usage: vt_bench_glob_lsp [RUNS]   (default 5)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "enforce/gate_files.h"
#include "run_program.h"
#include "toolchannel/server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <typename F>
double MeanMs(int runs, F&& f) {
  f();  // warm-up
  auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return Ms(Clock::now() - t0) / runs;
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// 400 folders of 499 files: every 100th a .go file. 200,000 entries with
// the folders and the root.
void MakeTree(const std::string& root) {
  for (int d = 0; d < 400; ++d) {
    std::string dir = root + "/pkg" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < 499; ++f) {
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
  char tmpl[] = "/tmp/vt-bench-glob-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string base = fs::canonical(tmpl).string();
  const std::string tree = base + "/tree", gofolder = base + "/gofolder";
  std::printf("making the trees under %s …\n", base.c_str());
  MakeTree(tree);
  MakeGoFolder(gofolder);
  const bool git = std::system(("git -C '" + tree + "' init -q && git -C '" + tree + "' add -A >/dev/null 2>&1").c_str()) == 0;

  auto glob_server = Server(tree, base + "/gate");
  toolchannel::ToolResult g = glob_server->DoGlob("**/*.go", 5000);
  const std::size_t found = std::count(g.text.begin(), g.text.end(), '\n') + 1;
  std::printf("\nglob **/*.go over 200,000 entries (%zu paths found)\n", found);
  const double ours = MeanMs(runs, [&] { (void)glob_server->DoGlob("**/*.go", 5000); });
  const double find = bench::MeanRunMs({"find", tree, "-name", "*.go"}, {}, runs);
  std::printf("  %-34s %9.1f ms\n", "marrowbay_glob", ours);
  std::printf("  %-34s %9.1f ms   (glob / find = %.2f)\n", "find ROOT -name '*.go'", find, ours / find);
  if (git) {
    const double ls = bench::MeanRunMs({"git", "-C", tree, "ls-files", "*.go"}, {}, runs);
    std::printf("  %-34s %9.1f ms   (glob / git = %.2f)\n", "git ls-files '*.go'", ls, ours / ls);
  }

  auto lsp_server = Server(gofolder, base + "/gate2");
  toolchannel::ToolResult r = lsp_server->DoLsp("references", "target.go", "Target", "");
  const std::size_t refs = std::count(r.text.begin(), r.text.end(), '\n') + 1;
  std::printf("\nreferences of Target over 501 Go files (%zu found; grep also counts the string literals)\n", refs);
  const double lsp = MeanMs(runs, [&] { (void)lsp_server->DoLsp("references", "target.go", "Target", ""); });
  const double grep = bench::MeanRunMs({"grep", "-rwn", "Target", gofolder}, {}, runs);
  std::printf("  %-34s %9.1f ms\n", "marrowbay_lsp references", lsp);
  std::printf("  %-34s %9.1f ms   (lsp / grep = %.2f)\n", "grep -rwn Target FOLDER", grep, lsp / grep);
  fs::remove_all(base);
  return 0;
}
