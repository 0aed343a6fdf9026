// Command decisions: decisions per second over the classifier corpus, run
// in-process, beside a plain substring scan of the same lines; then one whole
// decision in a fresh process (this program re-run with --one) beside
// /bin/true and this program doing nothing (--noop).
//
// Usage: vt_bench_classify [path/to/command_corpus.tsv] [runs]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/direct_start.h"
#include "platform/paths.h"
#include "vocab/command_class.h"
#include "vocab/command_decision.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Mean wall-clock milliseconds of `runs` runs after one warm-up run, the
// program's standard output on the null device; -1 when a run failed.
double MeanRunMs(std::vector<std::string> argv, int runs) {
  platform::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.in = platform::Stdio::Inherit();
  spec.err = platform::Stdio::Inherit();
  double total = 0;
  // One pass more than `runs`: the pass with i == 0 warms things up and is left out of `total`, so
  // runs = 20 starts 21 processes and averages 20.
  for (int i = 0; i < runs + 1; ++i) {
    // The clock starts before the process does, so each sample covers the start, the run and the
    // wait for its exit.
    auto t0 = Clock::now();
    auto child = platform::StartDirect(spec);
    if (!child.ok()) return -1;
    auto status = (*child)->Wait();
    if (!status.ok() || !status->ok()) return -1;
    if (i > 0) total += Ms(t0);
  }
  return total / runs;
}

vocab::Decision DecideOnce(const std::string& cmd, const std::string& ws) {
  // The environment and the scope are built anew on each call, so their cost counts in the
  // whole-decision figure.
  vocab::CommandEnv env;
  env.workspace_root = ws;
  return vocab::DecideCommandInScope(cmd, {{"read", true}, {"write", true}, {"exec", true}}, env,
                                     vocab::NewScope(ws, "bench"));
}

}  // namespace

int main(int argc, char** argv) {
  std::string ws = "/tmp";
  if (auto cwd = platform::CurrentDir(); cwd.ok()) ws = *cwd;
  // This exit comes after the directory lookup, which --one pays for too, so the gap between the
  // two timings is the decision and its printing.
  if (argc >= 2 && std::string(argv[1]) == "--noop") return 0;
  // Both switches must be handled before argv[1] is taken as the corpus path; the children started
  // by MeanRunMs end here and never reach the benchmark.
  if (argc >= 3 && std::string(argv[1]) == "--one") {
    std::printf("%s\n", DecideOnce(argv[2], ws).verdict.c_str());
    return 0;
  }
  std::string corpus = argc > 1 ? argv[1] : "src/vocab/testdata/command_corpus.tsv";
  int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  std::ifstream in(corpus);
  if (!in) {
    std::fprintf(stderr, "cannot read %s (give the corpus path as the first argument)\n", corpus.c_str());
    return 1;
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Keeps what follows the first tab: "x\tls -la" gives "ls -la". A line without a tab is
    // dropped, and later tabs stay in the command.
    auto tab = line.find('\t');
    if (tab != std::string::npos) lines.push_back(line.substr(tab + 1));
  }
  const int rounds = 5;
  auto t0 = Clock::now();
  // Collects something from every result, so the compiler cannot drop the timed loops as unused
  // work.
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& l : lines) sink += vocab::ClassifyCommand(l).str().size();
  }
  double classify_ms = Ms(t0);
  t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& l : lines) sink += DecideOnce(l, ws).verdict.size();
  }
  double decide_ms = Ms(t0);
  t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& l : lines) sink += l.find("rm -rf") != std::string::npos;
  }
  double scan_ms = Ms(t0);
  // With 200 lines, n is 1000; a phase of 50 ms then prints 20000 lines/s and 0.050 ms each.
  double n = static_cast<double>(lines.size() * rounds);
  std::printf("corpus: %zu command lines x %d rounds\n", lines.size(), rounds);
  std::printf("  classify only       %10.0f lines/s  (%.3f ms each)\n", n / classify_ms * 1000, classify_ms / n);
  std::printf("  whole decision      %10.0f lines/s  (%.3f ms each)\n", n / decide_ms * 1000, decide_ms / n);
  std::printf("  reference: substring scan %10.0f lines/s\n", n / scan_ms * 1000);

  std::string self = argv[0];
  if (auto exe = platform::ExecutablePath(); exe.ok()) self = *exe;
  // The command line travels as one argument, with no shell in between, and reaches DecideOnce as
  // argv[2].
  double one = MeanRunMs({self, "--one", "cd src && rm -rf build && echo done > log.txt"}, runs);
  double noop = MeanRunMs({self, "--noop"}, runs);
  double tru = MeanRunMs({"/bin/true"}, runs);
  std::printf("fresh process, mean of %d runs:\n", runs);
  // A value of -1.00 here or below means that a run failed.
  std::printf("  one decision        %8.2f ms\n", one);
  std::printf("  this program, no-op %8.2f ms\n", noop);
  std::printf("  reference: /bin/true %7.2f ms\n", tru);
  // A corpus that yields no command lines leaves `sink` at 0, so the exit status is 1 although the
  // report was printed.
  return sink == 0 ? 1 : 0;
}
