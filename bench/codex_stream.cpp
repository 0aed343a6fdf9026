// Reading a Codex JSON event stream: the recorded run of the adapter tests
// repeated to the size asked, read line by line through the bounded line
// splitter into the Codex adapter's progress reader, then the answer and
// session of the whole output; beside `jq -c 'select(.type=="item.completed")'`
// on the same file. Prints lines per second, CPU time and page faults, the
// best of several rounds.
//
//   vt_bench_codex_stream [megabytes=50] [rounds=3] [recorded.jsonl]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "recorded_stream.h"
#include "runtimes/codex_adapter.h"
#include "runtimes/line_reader.h"

namespace {

}  // namespace

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 50;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mb <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [megabytes>0] [rounds>0] [recorded.jsonl]\n", argv[0]);
    return 2;
  }
  const std::string recording =
      argc > 3 ? argv[3] : std::string(VT_SOURCE_DIR) + "/src/runtimes/testdata/codex_recorded_activity.jsonl";
  const auto dir = std::filesystem::temp_directory_path() / ("vt-bench-codex-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "events.jsonl";
  const std::size_t total_lines = bench::WriteRepeatedRecording(file, recording, static_cast<std::size_t>(mb) << 20, R"("type":"turn.completed")");
  if (total_lines == 0) {
    std::fprintf(stderr, "cannot read the recording %s\n", recording.c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::printf("stream: %ld MB, %zu lines (%s)\n", mb, total_lines, recording.c_str());
  // The run's output as the executor keeps it for the answer.
  // Read straight into one string of the file's size (a string stream and
  // its copy held the output twice, which was the harness's peak, not the
  // reader's).
  std::string output(std::filesystem::file_size(file), '\0');
  {
    std::ifstream in(file, std::ios::binary);
    in.read(output.data(), static_cast<std::streamsize>(output.size()));
    output.resize(static_cast<std::size_t>(in.gcount()));
  }
  const long rss_before = bench::PeakRssKiB();

  // Each round: a fresh adapter reads the output in 64 KiB chunks through the
  // line splitter, then the answer of the whole; then jq reads the file.
  // The best round of each, wall and CPU time.
  const std::string cmd = "jq -c 'select(.type==\"item.completed\")' " + file.string() + " > /dev/null 2>&1";
  bench::BestCommand jq(cmd);
  double best = 1e18, best_progress = 0, best_cpu = 1e18;
  long faults[2] = {0, 0};
  std::size_t items = 0, lines = 0;
  runtimes::ParsedAnswer answer;
  long long tokens_in = 0;
  for (int r = 0; r < rounds; ++r) {
    const long f0 = bench::MinorFaults();
    const double c0 = bench::ProcessCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    runtimes::CodexAdapter adapter;
    items = lines = 0;
    {
      runtimes::LineSplitter splitter([&](std::string_view line, bool) {
        ++lines;
        if (!adapter.Progress(line).action.empty()) ++items;
      });
      for (std::size_t at = 0; at < output.size(); at += 64 * 1024) {
        splitter.Feed(std::string_view(output).substr(at, 64 * 1024));
      }
      splitter.Finish();
    }
    const double progress = bench::Seconds(std::chrono::steady_clock::now() - t0);
    const long f1 = bench::MinorFaults();
    answer = adapter.Parse(output);
    const double ours = bench::Seconds(std::chrono::steady_clock::now() - t0);
    best_cpu = std::min(best_cpu, bench::ProcessCpuSeconds() - c0);
    tokens_in = adapter.Usage().Tokens.In;
    if (ours < best) {
      best = ours;
      best_progress = progress;
      faults[0] = f1 - f0;
      faults[1] = bench::MinorFaults() - f1;
    }
    jq.Round();
  }
  std::printf("  progress of every line %.3f s (%ld page faults), answer of the whole output %.3f s (%ld page faults)\n",
              best_progress, faults[0], best - best_progress, faults[1]);
  const long rss_after = bench::PeakRssKiB();
  std::printf("codex reader   : %8.3f s  %10.0f lines/s  CPU %.3f s  (best of %d; peak RSS %ld KiB, the output %zu KiB, "
              "growth while reading %ld KiB)\n",
              best, static_cast<double>(lines) / best, best_cpu, rounds, rss_after, output.size() >> 10,
              rss_after - rss_before);
  std::printf("  items=%zu answer %zu bytes session=%s tokens_in=%lld\n", items, answer.answer.size(),
              answer.sessionID.c_str(), tokens_in);
  if (jq.rc != 0) {
    std::printf("jq (reference): not available (exit %d)\n", jq.rc);
  } else {
    std::printf("jq (reference): %8.3f s  %10.0f lines/s  CPU %.3f s  (best of %d)   ours %.1fx (CPU %.1fx)\n", jq.wall,
                static_cast<double>(total_lines) / jq.wall, jq.cpu, rounds, jq.wall / best, jq.cpu / best_cpu);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
