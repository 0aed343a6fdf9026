// Decoding a pending-task list answer of 5,000 tasks: our parser and record
// decoder beside jq reading the same body from a file, with the memory the
// reader holds between lists.
//
//   vt_bench_decode_pending [tasks=5000] [rounds=20]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json_fast.h"
#include "base/json_parser_keep.h"
#include "cpu_time.h"
#include "platform/paths.h"
#include "vocab/task.h"

namespace {

std::string Body(int n) {
  std::string b = R"({"commands":[)";
  for (int i = 0; i < n; ++i) {
    if (i) b += ',';
    std::string id = "c0ffee" + std::to_string(100000 + i);
    b += R"({"id":")" + id + R"(","workspace_id":"ws-7f3a9c1e","text":"把登录页的表单校验补齐，并给 )" + std::to_string(i) +
         R"( 号接口写测试\n[marrowbay:parent=7f3a9c1e perms=read,write]","issued_by":"phone","issued_at":"2026-12-14T09:30:00.123456+08:00",)"
         R"("status":"pending","recoveries":1,"depends_on":["a1","b2"],"perm_ceiling":["read","write"],)"
         R"("loop":{"turns":3,"spin_rounds":1,"last_verdict":"PARTIAL_SUCCESS","plan":{"revision":2,"steps":[)"
         R"({"n":1,"text":"read the spec","state":"done"},{"n":2,"text":"write the parser","state":"current"}]},)"
         R"("updated_at":"2026-12-14T09:31:00Z"},"tried_runtimes":["claude"],)"
         R"("runtime_exclusions":[{"runtime":"codex","class":"rate_limit","at":"2026-12-14T09:00:00Z","retry_after":"2026-12-14T10:00:00Z"}],)"
         R"("attempt_usage":[{"attempt":1,"runtime":"claude","tokens_in":1200,"tokens_out":800,"tokens_cache_read":0,)"
         R"("tokens_cache_write":0,"cost_usd":0.0123,"duration_ms":45000,"usage_observable":true,"outcome":"partial","at":"2026-12-14T09:20:00Z"}]})";
  }
  return b + "]}";
}

double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The resident size of this process now, in KiB.
long RssKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The load averages of the machine (1, 5, 15 minutes).
std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Best and mean wall time, page faults, of one way of reading the list.
struct Timing {
  double best = 1e18, total = 0;
  long faults = 0;
  int rounds = 0;
  template <class F>
  bool Round(F&& f) {
    const long f0 = bench::MinorFaults();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = f();
    const double ms = Millis(std::chrono::steady_clock::now() - t0);
    faults += bench::MinorFaults() - f0;
    best = std::min(best, ms);
    total += ms;
    ++rounds;
    return ok;
  }
  void Print(const char* what) const {
    std::printf("  %-48s best %8.2f ms   mean %8.2f ms  (%ld page faults a round)\n", what, best, total / rounds,
                faults / rounds);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  if (n <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [tasks>0] [rounds>0]\n", argv[0]);
    return 2;
  }
  std::string body = Body(n);
  auto dir = std::filesystem::temp_directory_path() / ("vt-bench-decode-" + std::to_string(platform::CurrentPid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "pending.json";
  auto empty = dir / "empty.json";
  std::ofstream(file, std::ios::binary) << body;
  std::ofstream(empty, std::ios::binary) << "{}";

  // The list as a poll reads it every few seconds (warm: one list after
  // another), and as the first list after a pause finds it (cold: the kept
  // parsers freed before the round). Ours and jq
  // take turns, so that both see the same load.
  bench::BestCommand jq_start("jq -c . '" + empty.string() + "' >/dev/null");
  bench::BestCommand jq_count("jq '.commands | length' '" + file.string() + "' >/dev/null");
  bench::BestCommand jq_map("jq -c '.commands[] | {id, status, attempts: (.attempts // .recoveries)}' '" +
                            file.string() + "' >/dev/null");
  const int jq_rounds = std::min(rounds, 5);
  Timing warm, cold, read;
  std::size_t decoded = 0;
  std::string failed;
  auto decode = [&] {
    vocab::TaskList list = vocab::DecodeTaskListAnswer(body);
    if (!list.error.ok()) failed = list.error.message();
    decoded = list.tasks.size();
    return list.error.ok();
  };
  // What the process holds between lists is measured from here, after the
  // body and the files were made. The first list makes the fast reader's
  // library load; it is not timed.
  const long rss_base = RssKiB();
  decode();
  const long peak_first = bench::PeakRssKiB();
  long rss_kept = 0, rss_released = 0;
  for (int r = 0; r < rounds && failed.empty(); ++r) {
    base::ReleaseJsonParsers();
    if (!cold.Round(decode)) break;
    if (!warm.Round(decode)) break;
    rss_kept = std::max(rss_kept, RssKiB() - rss_base);
    read.Round([&] {
      base::JsonDoc doc = base::ReadJson(body);
      return doc.root()["commands"].size() == static_cast<std::size_t>(n);
    });
    base::ReleaseJsonParsers();
    rss_released = std::max(rss_released, RssKiB() - rss_base);
    if (r < jq_rounds) {
      jq_start.Round();
      jq_count.Round();
      jq_map.Round();
    }
  }
  decode();
  std::filesystem::remove_all(dir);
  if (!failed.empty()) {
    std::fprintf(stderr, "decode failed: %s\n", failed.c_str());
    return 1;
  }

  std::printf("decode pending list: %d tasks, %.2f MiB body, %zu decoded, %d rounds (load average %s)\n", n,
              body.size() / 1048576.0, decoded, rounds, LoadAverage().c_str());
  warm.Print("DecodeTaskListAnswer, lists coming (warm)");
  cold.Print("DecodeTaskListAnswer, first list after a pause");
  read.Print("  of which reading alone (warm; ReadJson, count)");
  const bool jq_ok = jq_start.rc == 0 && jq_count.rc == 0 && jq_map.rc == 0;
  if (jq_ok) {
    std::printf("  %-48s best %8.2f ms   (CPU %.2f ms)\n", "jq '.commands | length'", jq_count.wall * 1e3,
                jq_count.cpu * 1e3);
    std::printf("  %-48s best %8.2f ms   (CPU %.2f ms)\n", "jq '.commands[] | {id,status,attempts}'",
                jq_map.wall * 1e3, jq_map.cpu * 1e3);
    std::printf("  %-48s best %8.2f ms   (included in the two above)\n", "jq start-up on {}", jq_start.wall * 1e3);
    std::printf("  ours against jq '.commands | length': warm %.1fx, first list after a pause %.1fx\n",
                jq_count.wall * 1e3 / warm.best, jq_count.wall * 1e3 / cold.best);
  } else {
    std::printf("  jq: not available or failed; no reference figure\n");
  }
  std::printf("  memory: peak RSS %ld KiB (%ld KiB after the first list); held between lists: %+ld KiB, "
              "%+ld KiB with the kept parsers freed after each list\n",
              bench::PeakRssKiB(), peak_first, rss_kept, rss_released);
  return 0;
}
