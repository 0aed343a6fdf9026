// Cache-only tool-channel verdicts, asked for every candidate Runtime of
// every task: queries per second and microseconds a query from a warm cache
// (five kinds, write and exec proven), and the file-system calls the warm
// queries make, counted by running this program's warm loop under strace
// (none is the goal); beside one cold query (mechanism fingerprints
// forgotten, memory empty: the cache file is read).
//
// Usage: vt_bench_toolchannel_cache [queries]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "run_program.h"
#include "toolchannel/registration.h"
#include "toolchannel/verdicts.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::vector<std::string> kKinds = {"claude", "codex", "gemini", "qwen", "opencode"};
constexpr char kBegin[] = "/vt-bench-toolchannel-warm-begin";
constexpr char kEnd[] = "/vt-bench-toolchannel-warm-end";

// The cache file in a scratch folder, every kind proven for write and exec.
void Prepare(toolchannel::ToolChannelCache& cache) {
  for (const auto& k : kKinds) toolchannel::NoteToolChannelUsed(cache, k, "1.0.0", {"write", "exec"}, "bench");
}

// The cache over the file in `dir`.
toolchannel::ToolChannelCache::Options CacheIn(const std::string& dir) {
  return {dir + "/tool_channel_probe.json", {}};
}

// `n` queries cycling through the kinds; the number of CAPABLE answers.
long Queries(toolchannel::ToolChannelCache& cache, long n) {
  const toolchannel::Granted granted{{"read", true}, {"write", true}, {"exec", true}};
  long capable = 0;
  for (long i = 0; i < n; ++i) {
    capable += toolchannel::ToolChannelCached(cache, kKinds[i % kKinds.size()], granted).state == toolchannel::kCapable;
  }
  return capable;
}

std::string ScratchDir() {
  auto t = platform::MakeTempDir(fs::temp_directory_path().string(), "vt-bench-tccache-");
  return t.ok() ? *t : std::string();
}

// A look at a path that names nothing, which strace shows.
void Marker(const char* path) {
  std::error_code ec;
  (void)fs::exists(path, ec);
}

// The warm loop alone, between two marker calls that strace shows.
int WarmOnly(long n) {
  const std::string dir = ScratchDir();
  if (dir.empty()) return 1;
  toolchannel::ToolChannelCache cache(CacheIn(dir));
  Prepare(cache);
  Queries(cache, static_cast<long>(kKinds.size()));  // warm: fingerprints and rows in memory
  Marker(kBegin);
  long capable = Queries(cache, n);
  Marker(kEnd);
  fs::remove_all(dir);
  return capable == n ? 0 : 2;
}

// File-system calls between the markers of a traced warm loop; -1 when
// strace is missing or failed.
long TracedFsCalls(const std::string& self, long n) {
  const std::string dir = ScratchDir();
  if (dir.empty()) return -1;
  const std::string trace = dir + "/trace";
  double ms = bench::MeanRunMs({"strace", "-f", "-qq", "-e", "trace=%file,%desc", "-o", trace, self, "--warm-only",
                                std::to_string(n)},
                               {}, 1);
  long calls = -1;
  if (ms >= 0) {
    std::ifstream in(trace);
    bool inside = false;
    calls = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(kBegin) != std::string::npos) {
        inside = true;
      } else if (line.find(kEnd) != std::string::npos) {
        inside = false;
      } else if (inside) {
        ++calls;
      }
    }
  }
  fs::remove_all(dir);
  return calls;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--warm-only") return WarmOnly(std::atol(argv[2]));
  const long n = argc > 1 ? std::atol(argv[1]) : 2000000;
  const std::string dir = ScratchDir();
  if (dir.empty()) {
    std::fprintf(stderr, "no scratch folder\n");
    return 1;
  }
  {
    toolchannel::ToolChannelCache writer(CacheIn(dir));
    Prepare(writer);
  }

  // Cold: what the first query of a process pays.
  toolchannel::ToolChannelCache cache(CacheIn(dir));
  toolchannel::ForgetMechanismFingerprints();
  auto t0 = Clock::now();
  long cold_ok = Queries(cache, 1);
  const double cold_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  Queries(cache, static_cast<long>(kKinds.size()));

  t0 = Clock::now();
  long capable = Queries(cache, n);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  std::printf("toolchannel cache, %zu kinds, write+exec proven\n", kKinds.size());
  std::printf("  warm: %ld queries in %.3f s = %.0f queries/s, %.3f us a query (%ld CAPABLE)\n", n, secs, n / secs,
              secs * 1e6 / n, capable);
  std::printf("  cold: first query %.1f us (%s)\n", cold_us, cold_ok ? "CAPABLE from the file" : "not proven");
  const long traced = TracedFsCalls(argv[0], 100000);
  if (traced < 0) {
    std::printf("  file-system calls in 100000 warm queries: not counted (strace missing or failed)\n");
  } else {
    std::printf("  file-system calls in 100000 warm queries (strace -e trace=%%file,%%desc): %ld\n", traced);
  }
  fs::remove_all(dir);
  return capable == n ? 0 : 2;
}
