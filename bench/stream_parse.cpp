// Reading a 50 MB Claude-format event stream line by line: our bounded line
// splitter and stream parser (progress items, usage, final answer) beside
// `jq -c 'select(.type=="result")'` on the same file. Prints lines per
// second, CPU time and peak resident memory of both, the best of several
// rounds, ours and jq's interleaved.
//
// The stream repeats the events of a recorded run (the recorded stream of
// the adapter tests in the source tree, or given as the second
// argument) up to the size asked, then ends in its result line; without a
// recording it is made up of events of the same shapes.
//
//   vt_bench_stream_parse [megabytes=50] [recorded.jsonl|""] [rounds=5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "platform/resource_usage.h"
#include "recorded_stream.h"
#include "base/json_fast.h"
#include "base/json_inside.h"
#include "runtimes/claude_adapter.h"
#include "runtimes/line_reader.h"

namespace {

// Writes a stream of about `bytes` bytes, one event a line, ending in a
// result line; returns the number of lines.
std::size_t WriteStream(const std::filesystem::path& file, std::size_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::size_t written = 0, lines = 0;
  auto put = [&](const std::string& s) {
    out << s << '\n';
    written += s.size() + 1;
    ++lines;
  };
  put(R"({"type":"system","subtype":"init","session_id":"bench-session","tools":["Read","Bash","Edit"]})");
  std::string result_text(2000, 'r');
  for (std::size_t i = 0; written < bytes; ++i) {
    std::string id = "tu_" + std::to_string(i);
    switch (i % 4) {
      case 0:
        put(R"({"type":"assistant","message":{"content":[{"type":"text","text":"Step )" + std::to_string(i) +
            R"(: reading the next file and checking   the failing case."}],"usage":{"cache_read_input_tokens":)" +
            std::to_string(1000 + i) + R"(}},"session_id":"bench-session"})");
        break;
      case 1:
        put(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + id +
            R"(","name":"Read","input":{"file_path":"/work/project/src/module_)" + std::to_string(i) +
            R"(.ts"}}]},"session_id":"bench-session"})");
        break;
      case 2:
        put(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + id +
            R"(","name":"Bash","input":{"command":"cd app && npm test -- --grep case)" + std::to_string(i) +
            R"("}}]},"session_id":"bench-session"})");
        break;
      default:
        put(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu_)" + std::to_string(i - 1) +
            R"(","is_error":false,"content":[{"type":"text","text":")" + result_text +
            R"(\nok 1 passed\n"}]}]},"session_id":"bench-session"})");
        break;
    }
  }
  put(R"({"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"bench-session","total_cost_usd":1.25,"usage":{"input_tokens":5000,"output_tokens":900,"cache_read_input_tokens":70000,"cache_creation_input_tokens":300}})");
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 50;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (mb <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [megabytes>0] [recorded.jsonl|\"\"] [rounds>0]\n", argv[0]);
    return 2;
  }
  auto dir = std::filesystem::temp_directory_path() / ("vt-bench-stream-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "stream.jsonl";
  std::string recording = argc > 2 ? argv[2] : "";
  if (recording.empty()) recording = std::string(VT_SOURCE_DIR) + "/src/runtimes/testdata/claude_recorded_stream.jsonl";
  std::size_t total_lines =
      recording.empty() ? 0 : bench::WriteRepeatedRecording(file, recording, static_cast<std::size_t>(mb) << 20, R"("type":"result")");
  const bool recorded = total_lines > 0;
  if (!recorded) total_lines = WriteStream(file, static_cast<std::size_t>(mb) << 20);
  const auto size = std::filesystem::file_size(file);

  // Each round: a fresh adapter reads the file in 64 KiB chunks (as the
  // launcher reads the Runtime's pipe) through the line splitter, then the
  // answer of the last result line; then jq reads the same file. The best
  // round of each, wall and CPU time.
  const std::string cmd = "jq -c 'select(.type==\"result\")' " + file.string() + " > /dev/null 2>&1";
  bench::BestCommand jq(cmd);
  const long rss_before = bench::PeakRssKiB();
  double best = 1e18, best_cpu = 1e18;
  long faults = 0;
  std::size_t items = 0, lines = 0;
  runtimes::ParsedAnswer answer;
  long long tokens_in = 0;
  for (int r = 0; r < rounds; ++r) {
    const long f0 = bench::MinorFaults();
    const double c0 = bench::ProcessCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    runtimes::ClaudeAdapter adapter;
    items = lines = 0;
    std::string last_result_line;
    {
      std::ifstream in(file, std::ios::binary);
      // As the launcher reads: one list for the items of each line, its
      // room kept from line to line.
      runtimes::ProgressList line_items;
      runtimes::LineSplitter splitter([&](std::string_view line, bool) {
        ++lines;
        line_items.Clear();
        adapter.ProgressInto(line, line_items);
        items += line_items.size();
        // The harness keeps the last result line for the answer. The events
        // of these streams name their type first: only a line's head is
        // searched (the whole line cost the harness a twentieth of the loop),
        // and without memmem (its set-up cost the harness 3 % of the loop).
        static constexpr std::string_view kResult = R"("type":"result")";
        if (line.substr(0, 32).find(kResult) != std::string_view::npos) {
          last_result_line.assign(line);
        }
      });
      std::vector<char> buf(64 * 1024);
      while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0) splitter.Feed(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
      }
      splitter.Finish();
    }
    answer = adapter.Parse(last_result_line);
    const double ours = bench::Seconds(std::chrono::steady_clock::now() - t0);
    best_cpu = std::min(best_cpu, bench::ProcessCpuSeconds() - c0);
    tokens_in = adapter.Usage().Tokens.In;
    if (ours < best) {
      best = ours;
      faults = bench::MinorFaults() - f0;
    }
    jq.Round();
  }
  const long rss_after = bench::PeakRssKiB();

  // Where the time goes: the file read and split into lines alone, then
  // with each line read as JSON (nothing else done with it).
  double best_split = 1e18, best_json = 1e18;
  for (int r = 0; r < rounds; ++r) {
    for (int json = 0; json < 2; ++json) {
      auto t0 = std::chrono::steady_clock::now();
      std::ifstream in(file, std::ios::binary);
      runtimes::LineSplitter splitter([&](std::string_view line, bool) {
        if (json == 1) (void)base::ReadJsonInside(line, splitter.chunk());
      });
      std::vector<char> buf(64 * 1024);
      while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0) splitter.Feed(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
      }
      splitter.Finish();
      const double t = bench::Seconds(std::chrono::steady_clock::now() - t0);
      double& best_part = json == 0 ? best_split : best_json;
      best_part = std::min(best_part, t);
    }
  }

  std::printf("stream: %.1f MB, %zu lines (%s)\n", static_cast<double>(size) / (1 << 20), total_lines,
              recorded ? recording.c_str() : "made-up events");
  std::printf("vantrel stream parser : %8.3f s  %10.0f lines/s  CPU %.3f s  (best of %d; %ld page faults)  peak RSS %ld KiB (growth %ld KiB)  items=%zu answer=%s tokens_in=%lld\n",
              best, static_cast<double>(lines) / best, best_cpu, rounds, faults, rss_after, rss_after - rss_before,
              items, answer.answer.c_str(), tokens_in);
  std::printf("  of which the file read and split into lines %.3f s; that and each line read as JSON %.3f s\n",
              best_split, best_json);
  const long children_peak_kib = platform::WaitedChildrenUsage().value_or(platform::ChildrenUsage{}).peak_resident_kib;
  if (jq.rc != 0) {
    std::printf("jq reference           : not available (exit %d)\n", jq.rc);
  } else {
    std::printf("jq select(.type==\"result\"): %8.3f s  %10.0f lines/s  CPU %.3f s  (best of %d)  peak RSS %ld KiB   ours %.1fx (CPU %.1fx)\n",
                jq.wall, static_cast<double>(total_lines) / jq.wall, jq.cpu, rounds, children_peak_kib, jq.wall / best, jq.cpu / best_cpu);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
