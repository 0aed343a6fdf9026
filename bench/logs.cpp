// `vantrel logs -n 3` on a 1 GB log beside `tail -n 3` on the same file:
// a log of short lines (the tail is three lines at the end), and a log with
// no line break at all (the tail is the whole file). Output goes to
// /dev/null; the figures are wall-clock means. The command's own work (the
// same code in this process, without the program's start-up) is timed too,
// and `vantrel version` as the start-up alone.
//
// Usage: vt_bench_logs [path/to/vantrel] [runs] [MiB]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "front/io.h"
#include "front/logs.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

using bench::MeanRunMs;

// Discards what is written to it.
class NullBuf : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The command's own work, in this process: mean milliseconds.
double InProcessMs(const std::string& log, int runs) {
  NullBuf null;
  std::ostream out(&null), err(&null);
  front::Io io{out, err};
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    if (front::RunLogsOn(log, {"-n", "3"}, io)) return -1;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / runs;
}

// A log of `mib` MiB: lines of about 100 bytes, or one line without a break.
void WriteLog(const fs::path& path, std::size_t mib, bool lines) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk;
  for (int i = 0; chunk.size() < (1u << 20); ++i) {
    if (lines) {
      chunk += "2026-12-14 09:05:03 ⟳ 任务 " + std::to_string(i) + " 轮询：没有待办，3s 后再看一次 ........................\n";
    } else {
      chunk += "no-newline-log-bytes-";
    }
  }
  chunk.resize(1u << 20);
  if (lines) chunk.back() = '\n';
  for (std::size_t i = 0; i < mib; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self = fs::canonical("/proc/self/exe");
  std::string vantrel = argc > 1 ? argv[1] : (self.parent_path().parent_path() / "apps/vantrel/vantrel").string();
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::size_t mib = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 1024;
  if (!fs::exists(vantrel)) {
    std::fprintf(stderr, "vantrel not found at %s (pass its path as the first argument)\n", vantrel.c_str());
    return 2;
  }
  fs::path root = fs::temp_directory_path() / ("vt-bench-logs-" + std::to_string(getpid()));
  fs::create_directories(root);
  std::string log = (root / "daemon.log").string();
  std::vector<std::string> env = {"MARROWBAY_CONFIG_DIR=" + root.string()};

  std::printf("logs of %zu MiB, mean of %d runs (ms), output to /dev/null\n", mib, runs);
  for (bool lines : {true, false}) {
    WriteLog(log, mib, lines);
    const char* what = lines ? "short lines" : "no line break";
    double ours = MeanRunMs({vantrel, "logs", "-n", "3"}, env, runs);
    double ref = MeanRunMs({"tail", "-n", "3", log}, {}, runs);
    double own = InProcessMs(log, runs);
    std::printf("  %-14s vantrel logs -n 3 %10.2f   its own work %10.2f   tail -n 3 %10.2f\n", what, ours, own,
                ref);
  }
  std::printf("  %-14s vantrel version   %10.2f\n", "start-up", MeanRunMs({vantrel, "version"}, env, runs));
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::remove_all(root.string() + "-protected", ec);
  return 0;
}
