// Reading the recorded streams of the Runtimes, each repeated to the size
// asked (ids made fresh in each copy): the OpenCode event stream through the
// table-driven adapter of kind opencode, the Qwen Code stream (Claude-format
// events) through the qwen adapter, and the Codex event stream. Each
// line goes through the bounded line splitter into the adapter's progress
// reader (the items of each line written into one kept list, as the
// launcher reads), then the answer and session: gathered on the way where
// the adapter does (OpenCode), else read from the whole output; beside jq
// selecting the lines that carry the answer, on the same file. Prints lines
// per second, CPU time, page faults and memory, the best of several rounds,
// ours and jq's interleaved.
//
//   vt_bench_recorded_streams [megabytes=50] [rounds=3] [kind]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "recorded_stream.h"
#include "runtimes/adapter.h"
#include "runtimes/line_reader.h"
#include "runtimes/registry.h"

namespace {

struct Stream {
  const char* kind;
  const char* recording;    // under src/runtimes/testdata
  const char* last_marker;  // the recording's closing line
  std::vector<std::string> fresh_ids;
  const char* jq_filter;
};

int Run(const Stream& s, long mb, int rounds, const std::filesystem::path& dir) {
  const std::string recording = std::string(VT_SOURCE_DIR) + "/src/runtimes/testdata/" + s.recording;
  const auto file = dir / (std::string(s.kind) + ".jsonl");
  const std::size_t total_lines = bench::WriteRepeatedRecording(file, recording, static_cast<std::size_t>(mb) << 20,
                                                                s.last_marker, s.fresh_ids);
  if (total_lines == 0) {
    std::fprintf(stderr, "cannot read the recording %s\n", recording.c_str());
    return 1;
  }
  std::printf("%s: %ld MB, %zu lines (%s)\n", s.kind, mb, total_lines, s.recording);
  // The run's output as the executor keeps it for the answer.
  std::string output(std::filesystem::file_size(file), '\0');
  {
    std::ifstream in(file, std::ios::binary);
    in.read(output.data(), static_cast<std::streamsize>(output.size()));
    output.resize(static_cast<std::size_t>(in.gcount()));
  }
  const long rss_before = bench::PeakRssKiB();
  const std::string cmd = std::string("jq -c '") + s.jq_filter + "' " + file.string() + " > /dev/null 2>&1";
  bench::BestCommand jq(cmd);
  double best = 1e18, best_progress = 0, best_cpu = 1e18;
  long faults[2] = {0, 0};
  std::size_t items = 0, lines = 0;
  runtimes::ParsedAnswer answer;
  bool gathered_answer = false;
  long long tokens_in = 0;
  for (int r = 0; r < rounds; ++r) {
    auto made = runtimes::NewAdapterForKind(s.kind);
    if (!made.ok()) {
      std::fprintf(stderr, "no adapter for %s: %s\n", s.kind, made.error().message().c_str());
      return 1;
    }
    runtimes::RuntimeAdapter& adapter = **made;
    auto* gathers = runtimes::As<runtimes::StreamedAnswerCapable>(adapter);
    const long f0 = bench::MinorFaults();
    const double c0 = bench::ProcessCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    items = lines = 0;
    if (gathers != nullptr) gathers->BeginAnswer();
    {
      runtimes::ProgressList line_items;
      runtimes::LineSplitter splitter([&](std::string_view line, bool) {
        ++lines;
        line_items.Clear();
        adapter.ProgressInto(line, line_items);
        items += line_items.size();
      });
      for (std::size_t at = 0; at < output.size(); at += 64 * 1024) {
        splitter.Feed(std::string_view(output).substr(at, 64 * 1024));
      }
      splitter.Finish();
    }
    const double progress = bench::Seconds(std::chrono::steady_clock::now() - t0);
    const long f1 = bench::MinorFaults();
    std::optional<runtimes::ParsedAnswer> gathered;
    if (gathers != nullptr) gathered = gathers->TakeAnswer();
    gathered_answer = gathered.has_value();
    answer = gathered ? std::move(*gathered) : adapter.Parse(output);
    const double ours = bench::Seconds(std::chrono::steady_clock::now() - t0);
    best_cpu = std::min(best_cpu, bench::ProcessCpuSeconds() - c0);
    if (const auto* u = runtimes::As<runtimes::UsageCapable>(adapter)) tokens_in = u->Usage().Tokens.In;
    if (ours < best) {
      best = ours;
      best_progress = progress;
      faults[0] = f1 - f0;
      faults[1] = bench::MinorFaults() - f1;
    }
    jq.Round();
  }
  const long rss_after = bench::PeakRssKiB();
  std::printf("  progress of every line %.3f s (%ld page faults), answer %s %.3f s (%ld page faults)\n", best_progress,
              faults[0], gathered_answer ? "gathered on the way, taken" : "of the whole output", best - best_progress,
              faults[1]);
  std::printf("%-9s reader: %8.3f s  %10.0f lines/s  CPU %.3f s  (best of %d; peak RSS %ld KiB, growth while reading %ld KiB, "
              "the output %zu KiB)\n",
              s.kind, best, static_cast<double>(lines) / best, best_cpu, rounds, rss_after, rss_after - rss_before,
              output.size() >> 10);
  std::printf("  items=%zu answer %zu bytes session=%s tokens_in=%lld\n", items, answer.answer.size(),
              answer.sessionID.c_str(), tokens_in);
  if (gathered_answer) {
    // Not timed: the gathered answer against the whole output's.
    auto made = runtimes::NewAdapterForKind(s.kind);
    const bool same = made.ok() && (*made)->Parse(output) == answer;
    std::printf("  gathered answer same as the whole output's: %s\n", same ? "yes" : "NO");
    if (!same) return 1;
  }
  if (jq.rc != 0) {
    std::printf("jq %s: not available (exit %d)\n", s.jq_filter, jq.rc);
  } else {
    std::printf("jq %s: %8.3f s  %10.0f lines/s  CPU %.3f s  (best of %d)   ours %.1fx (CPU %.1fx)\n", s.jq_filter, jq.wall,
                static_cast<double>(total_lines) / jq.wall, jq.cpu, rounds, jq.wall / best, jq.cpu / best_cpu);
  }
  std::filesystem::remove(file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 50;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  if (mb <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [megabytes>0] [rounds>0] [opencode|qwen|codex]\n", argv[0]);
    return 2;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("vt-bench-recorded-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const Stream streams[] = {
      {"opencode", "opencode_recorded_activity.jsonl", R"("reason":"stop")", {R"("prt_)", R"("call_)", R"("msg_)"},
       R"(select(.type=="text"))"},
      {"qwen", "qwen_recorded_activity.jsonl", R"("type":"result")", {R"("call_)", R"("uuid":")"},
       R"(select(.type=="result"))"},
      {"codex", "codex_recorded_activity.jsonl", R"("type":"turn.completed")", {}, R"(select(.type=="item.completed"))"},
  };
  int rc = 0;
  for (const auto& s : streams) {
    if (only.empty() || only == s.kind) rc |= Run(s, mb, rounds, dir);
  }
  std::filesystem::remove_all(dir);
  return rc;
}
