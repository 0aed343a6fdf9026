// Reading an OpenCode-family JSON event stream with the table-driven adapter
// (progress items of every line, the final answer and session id gathered
// on the way, as the launcher reads) beside `jq -c 'select(.part.type=="text")'` on the same
// file. Prints lines per second and CPU time of both, the best of several
// rounds.
//
//   vt_bench_spec_stream [megabytes=20] [rounds=5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "cpu_time.h"
#include "runtimes/spec_adapter.h"

namespace {

std::size_t WriteStream(const std::filesystem::path& file, std::size_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::size_t written = 0, lines = 0;
  auto put = [&](const std::string& s) {
    out << s << '\n';
    written += s.size() + 1;
    ++lines;
  };
  const std::string head = R"({"type":"%s","timestamp":1765700000000,"sessionID":"ses_bench","part":)";
  auto ev = [&](const char* type, const std::string& part) {
    std::string h = head;
    h.replace(h.find("%s"), 2, type);
    put(h + part + "}");
  };
  std::string text(400, 't');
  for (std::size_t i = 0; written < bytes; ++i) {
    const std::string id = "\"prt_" + std::to_string(i) + "\"";
    switch (i % 4) {
      case 0:
        ev("text", R"({"id":)" + id + R"(,"type":"text","text":"step )" + std::to_string(i) + " " + text + R"("})");
        break;
      case 1:
        ev("tool_use", R"({"id":)" + id + R"(,"type":"tool","tool":"read","state":{"status":"completed",)"
                       R"("input":{"filePath":"/work/project/src/module_)" + std::to_string(i) +
                       R"(.ts"},"output":")" + text + R"(","metadata":{}}})");
        break;
      case 2:
        ev("tool_use", R"({"id":)" + id + R"(,"type":"tool","tool":"bash","state":{"status":"completed",)"
                       R"("input":{"command":"npm test -- --grep case)" + std::to_string(i) +
                       R"("},"output":"ok","metadata":{"exit":0}}})");
        break;
      default:
        ev("step_finish", R"({"id":)" + id + R"(,"type":"step-finish","cost":0.001,"tokens":{"total":)" +
                              std::to_string(10000 + i) +
                              R"(,"input":1200,"output":80,"reasoning":10,"cache":{"write":0,"read":9000}}})");
        break;
    }
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (mb == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [megabytes>0] [rounds>0]\n", argv[0]);
    return 2;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("vt-bench-spec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "events.jsonl";
  const std::size_t lines = WriteStream(file, mb * 1024 * 1024);
  std::printf("stream: %zu MB, %zu lines\n", mb, lines);

  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();

  // Each round reads the whole output with a fresh adapter, then jq reads
  // the file; the best round of each is reported (the machine is shared),
  // wall and CPU time.
  double best_progress = 1e18, best = 1e18, best_cpu = 1e18;
  long best_faults[2] = {0, 0};
  std::size_t items = 0;
  runtimes::ParsedAnswer parsed;
  const std::string cmd = "jq -c 'select(.part.type==\"text\")' " + file.string() + " > /dev/null 2>&1";
  bench::BestCommand jq(cmd);
  for (int r = 0; r < rounds; ++r) {
    const long f0 = bench::MinorFaults();
    const double c0 = bench::ProcessCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    runtimes::SpecAdapter a(runtimes::BuiltinSpec("opencode").value());
    items = 0;
    // As the launcher reads: the items of each line in one kept list, the
    // answer gathered on the way.
    a.BeginAnswer();
    runtimes::ProgressList line_items;
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      line_items.Clear();
      a.ProgressInto(std::string_view(all).substr(start, end - start), line_items);
      items += line_items.size();
      start = end + 1;
    }
    const double progress = bench::Seconds(std::chrono::steady_clock::now() - t0);
    const long f1 = bench::MinorFaults();
    std::optional<runtimes::ParsedAnswer> gathered = a.TakeAnswer();
    parsed = gathered ? std::move(*gathered) : a.Parse(all);
    const double ours = bench::Seconds(std::chrono::steady_clock::now() - t0);
    best_cpu = std::min(best_cpu, bench::ProcessCpuSeconds() - c0);
    const long f2 = bench::MinorFaults();
    if (ours < best) {
      best = ours;
      best_progress = progress;
      best_faults[0] = f1 - f0;
      best_faults[1] = f2 - f1;
    }
    jq.Round();
  }
  std::printf("  progress of every line %.3f s (%ld page faults), answer (gathered on the way where it can be) %.3f s (%ld page faults)\n",
              best_progress, best_faults[0], best - best_progress, best_faults[1]);
  std::printf("spec adapter : %8.3f s  %10.0f lines/s  CPU %.3f s  (best of %d; %zu items, answer %zu bytes, session %s)\n",
              best, lines / best, best_cpu, rounds, items, parsed.answer.size(), parsed.sessionID.c_str());
  if (jq.rc == 0) {
    std::printf("jq (reference): %7.3f s  %10.0f lines/s  CPU %.3f s  (best of %d)   ours %.1fx (CPU %.1fx)\n", jq.wall,
                lines / jq.wall, jq.cpu, rounds, jq.wall / best, jq.cpu / best_cpu);
  } else {
    std::printf("jq (reference): not available (exit %d)\n", WEXITSTATUS(jq.rc));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
