// Reads and writes a large JSON document (a file manifest of many entries)
// and prints the times beside jq's:
//   - the fast reading alone (base::ReadJson, then the entries counted)
//     beside `jq '.files | length'`, which also reads the whole document and
//     keeps nothing: what the readers of large documents (task lists, Runtime
//     streams, journals) pay;
//   - the ordered round trip (base::ParseJson, base::WriteJsonIndent) beside
//     `jq .`. The ordered document serves records that are read whole or
//     whose key order matters (settings, state files, one task, a change set
//     of at most a few hundred files): small documents, where its speed on
//     a document of this size does not show.
// Ours and jq take turns; the best of the rounds is printed.
// Usage: vt_bench_json [entries] [rounds] (default 200000, 3).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json.h"
#include "base/json_fast.h"
#include "cpu_time.h"
#include "platform/file.h"
#include "run_tool.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The load averages of the machine (1, 5, 15 minutes).
std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string Manifest(std::size_t n) {
  std::string s = "{\"schema\":\"bench\",\"files\":{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    std::string name = "src/module" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".cpp";
    s += "\"" + name + "\":{\"sha256\":\"" + base::Sha256Hex(name) + "\",\"size\":" +
         std::to_string(i * 37 % 100000) + ",\"mode\":420,\"mtime\":1.7e9,\"note\":\"<\xe4\xb8\xad>\"}";
  }
  s += "}}";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (n == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [entries>0] [rounds>0]\n", argv[0]);
    return 2;
  }
  std::string text = Manifest(n);
  auto tmpl = platform::MakeTempDir(std::filesystem::temp_directory_path().string(), "vt-bench-json-");
  if (!tmpl.ok()) {
    std::fprintf(stderr, "%s\n", tmpl.error().message().c_str());
    return 1;
  }
  const std::filesystem::path dir = *tmpl;
  const std::string file = (dir / "manifest.json").string();
  std::ofstream(file, std::ios::binary) << text;

  int rc = 0;
  double read_best = 1e18, parse_best = 1e18, write_best = 1e18, jq_count_best = 1e18, jq_all_best = 1e18;
  long read_faults = 0;
  std::size_t read_count = 0;
  bool parsed_ok = true, jq_count_ok = true, jq_all_ok = true;
  std::string parse_error;
  for (int r = 0; r < rounds; ++r) {
    // The fast reading alone, without the ordered document.
    const long f0 = bench::MinorFaults();
    auto r0 = Clock::now();
    read_count = base::ReadJson(text).root()["files"].size();
    auto r1 = Clock::now();
    read_faults += bench::MinorFaults() - f0;
    read_best = std::min(read_best, Seconds(r1 - r0));
    if (jq_count_ok) {
      auto j0 = Clock::now();
      jq_count_ok = bench::RunTool({"jq", ".files | length", file}, "/dev/null");
      jq_count_best = std::min(jq_count_best, Seconds(Clock::now() - j0));
    }
    // The ordered round trip, from the file.
    auto t0 = Clock::now();
    std::ifstream in(file, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    auto parsed = base::ParseJson(buf.str());
    auto t1 = Clock::now();
    if (!parsed.ok()) {
      parsed_ok = false;
      parse_error = parsed.error().message();
      break;
    }
    std::string out = base::WriteJsonIndent(*parsed);
    auto t2 = Clock::now();
    parse_best = std::min(parse_best, Seconds(t1 - t0));
    write_best = std::min(write_best, Seconds(t2 - t1));
    if (jq_all_ok) {
      auto j0 = Clock::now();
      jq_all_ok = bench::RunTool({"jq", ".", file}, "/dev/null");
      jq_all_best = std::min(jq_all_best, Seconds(Clock::now() - j0));
    }
  }

  std::printf("document: %zu entries, %.1f MiB, best of %d rounds (load average %s)\n", n, text.size() / 1048576.0,
              rounds, LoadAverage().c_str());
  std::printf("%-36s %8.3f s  (%zu entries, %ld page faults a round)\n", "ReadJson alone (no ordered doc)", read_best,
              read_count, read_faults / rounds);
  if (jq_count_ok) {
    std::printf("%-36s %8.3f s   ours %.1fx\n", "jq '.files | length'", jq_count_best, jq_count_best / read_best);
  } else {
    std::printf("%-36s (not available)\n", "jq '.files | length'");
  }
  if (!parsed_ok) {
    std::printf("ParseJson failed: %s\n", parse_error.c_str());
    rc = 1;
  } else {
    std::printf("%-36s %8.3f s\n", "ParseJson (read file + parse)", parse_best);
    std::printf("%-36s %8.3f s\n", "WriteJsonIndent", write_best);
    std::printf("%-36s %8.3f s\n", "ours, ordered round trip", parse_best + write_best);
  }
  if (jq_all_ok) {
    std::printf("%-36s %8.3f s\n", "jq . (read + write)", jq_all_best);
    if (parsed_ok) std::printf("ordered round trip: ours %.2fx\n", jq_all_best / (parse_best + write_best));
  } else {
    std::printf("%-36s (not available)\n", "jq .");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
