// Failure signals: failure texts classified per second over the recorded
// answers of the real programs (src/selection/testdata), and the detectors
// over a 50 MB stream of ordinary Runtime output that ends with a
// rate-limit line, beside `grep -c` on the same file.
//
// Usage: vt_bench_failure_signals [source-dir] [megabytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "enforce/denials.h"
#include "selection/failure_signals.h"
#include "selection/retry_after.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A file that cannot be opened gives an empty string and no error, so source-dir has to be the
// root of the source tree for the figures to mean anything.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads the command's output to its end and waits for it to exit, so the time covers the shell,
// the program and its whole run. Returns -1 when the pipe cannot be opened, leaving `out` as it
// was. The exit status is not looked at, and the output keeps its final newline.
double TimeCommand(const std::string& cmd, std::string& out) {
  auto t0 = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[256];
  out.clear();
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return Seconds(t0);
}

}  // namespace

// Two measurements in turn: many short texts, where the cost per call counts, then one large text,
// where throughput counts. The detectors get the large text from memory, while grep reads the same
// bytes from a file.
int main(int argc, char** argv) {
  const std::string src = argc > 1 ? argv[1] : ".";
  const size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50;

  // Classification of the recorded failures.
  std::vector<std::string> evidence;
  for (const char* name : {"claude_rate", "claude_quota", "codex_rate", "codex_quota", "gemini_rate", "gemini_quota"}) {
    const std::string base = src + "/src/selection/testdata/" + name;
    // Each recording is joined with the same exit message, so the texts differ only in what the
    // program itself wrote.
    evidence.push_back(selection::RuntimeEvidenceOf("Runtime 退出异常: exit status 1", Read(base + ".err"),
                                                    Read(base + ".out"), false));
  }
  size_t bytes = 0;
  for (const auto& e : evidence) bytes += e.size();
  const int rounds = 2000;
  size_t classified = 0;
  auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    // The count runs over all rounds and is divided by them when printed: six texts classified in
    // each of 2000 rounds make 12000, shown as 6 of 6.
    for (const auto& e : evidence) classified += !selection::ClassifyRuntimeSwitch(e).empty();
  }
  const double classifySec = Seconds(t0);
  size_t timed = 0;
  t0 = Clock::now();
  // One instant serves all calls, so reading the clock is not part of the cost per text.
  const base::Time at = base::Time::NowUTC();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& e : evidence) timed += selection::ParseRetryAfter(e, at).has_value();
  }
  const double retrySec = Seconds(t0);
  std::printf("recorded failures: %zu texts, %zu bytes in all\n", evidence.size(), bytes);
  std::printf("  classify (switch class):  %10.0f texts/s  (%zu of %zu classified)\n",
              rounds * evidence.size() / classifySec, classified / rounds, evidence.size());
  std::printf("  retry time:               %10.0f texts/s  (%zu of %zu named one)\n", rounds * evidence.size() / retrySec,
              timed / rounds, evidence.size());

  // A large stream: the recorded Claude Code run repeated, then a refusal.
  const std::string normal = Read(src + "/src/runtimes/testdata/claude_recorded_stream.jsonl") +
                             Read(src + "/src/runtimes/testdata/codex_recorded_stream.jsonl") +
                             "ok   case_one\nFAIL case_two: want 2 got 3\nmain.go:502: undefined: foo\n";
  std::string stream;
  // 50 becomes 52428800 bytes. The loop adds whole copies, so the stream may pass that by up to
  // one copy; the literal lines in `normal` keep it from being empty, without which the loop would
  // not end.
  stream.reserve(megabytes << 20);
  while (stream.size() < (megabytes << 20)) stream += normal;
  // Placed last, so a search from the front reaches this line only after passing all the ordinary
  // output.
  stream += "Error: 429 Too Many Requests\n";
  const std::string path = "/tmp/vt-bench-failure-stream.txt";
  // The temporary stream is closed at the end of this statement, so the file is fully written
  // before grep opens it.
  std::ofstream(path, std::ios::binary) << stream;

  struct Run {
    const char* name;
    double sec;
    std::string result;
  };
  std::vector<Run> runs;
  t0 = Clock::now();
  auto hit = selection::DetectRateLimit(stream);
  runs.push_back({"DetectRateLimit", Seconds(t0), hit.source});
  t0 = Clock::now();
  auto quota = selection::IsQuotaExhausted(stream);
  runs.push_back({"IsQuotaExhausted", Seconds(t0), quota ? "hit" : "none"});
  t0 = Clock::now();
  const bool outage = selection::IsProviderUnavailableError(stream);
  runs.push_back({"IsProviderUnavailableError", Seconds(t0), outage ? "hit" : "none"});
  t0 = Clock::now();
  const std::string cls = selection::ClassifyRuntimeSwitch(stream);
  runs.push_back({"ClassifyRuntimeSwitch (all detectors)", Seconds(t0), cls});
  t0 = Clock::now();
  auto denied = enforce::DetectPermissionDenials("claude", stream, "");
  // Braced values are evaluated left to right, so the time is taken before the result text is
  // built.
  runs.push_back({"DetectPermissionDenials (claude)", Seconds(t0), std::to_string(denied.size()) + " refusals"});

  std::string grepOut;
  // -c counts matching lines and so reads the whole file instead of stopping at the first match;
  // LC_ALL=C keeps locale rules out of the comparison.
  const double grepSec = TimeCommand(
      "LC_ALL=C grep -c -i -F -e 'rate limit exceeded' -e 'rate limit reached' -e 'rate limit hit' -e 'too many requests' "
      "-e 'rate limited' -e 'rate_limit_error' -e 'usage limit reached' -e 'insufficient_quota' " +
          path,
      grepOut);
  std::string grepOne;
  // A single phrase shows what the simplest search costs; -i lets it match the capitalised last
  // line.
  const double grepOneSec = TimeCommand("LC_ALL=C grep -c -i -F 'too many requests' " + path, grepOne);

  const double mb = stream.size() / 1048576.0;
  std::printf("stream of %.1f MB ending in a rate-limit line\n", mb);
  for (const auto& r : runs) std::printf("  %-40s %8.1f ms  %7.0f MB/s  -> %s\n", r.name, r.sec * 1000, mb / r.sec, r.result.c_str());
  // No newline in the format: grep's own output ends the line.
  std::printf("  reference: grep -c -i -F, 8 phrases        %8.1f ms  %7.0f MB/s  -> %s", grepSec * 1000, mb / grepSec,
              grepOut.c_str());
  std::printf("  reference: grep -c -i -F, 1 phrase         %8.1f ms  %7.0f MB/s  -> %s", grepOneSec * 1000,
              mb / grepOneSec, grepOne.c_str());
  std::remove(path.c_str());
  return 0;
}
