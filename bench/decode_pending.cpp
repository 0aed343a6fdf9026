// Decoding a pending-task list answer of 5,000 tasks: our parser and record
// decoder beside jq reading the same body from a file.
//
//   vt_bench_decode_pending [tasks=5000] [rounds=20]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>

#include "base/json_fast.h"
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

// Minor page faults of this process so far: first touches of fresh memory,
// a count the machine's load does not change.
long MinorFaults() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Wall time of one shell command, in milliseconds; negative when it failed.
double TimeCommand(const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  auto t1 = std::chrono::steady_clock::now();
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return -1;
  return Millis(t1 - t0);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  if (n <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [tasks>0] [rounds>0]\n", argv[0]);
    return 2;
  }
  std::string body = Body(n);

  // Ours: parse and decode every record.
  size_t decoded = 0;
  double best = 1e18, total = 0;
  const long decode_faults_from = MinorFaults();
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    vocab::TaskList list = vocab::DecodeTaskListAnswer(body);
    auto t1 = std::chrono::steady_clock::now();
    if (!list.error.ok()) {
      std::fprintf(stderr, "decode failed: %s\n", list.error.message().c_str());
      return 1;
    }
    decoded = list.tasks.size();
    double ms = Millis(t1 - t0);
    best = std::min(best, ms);
    total += ms;
  }

  const long decode_faults = (MinorFaults() - decode_faults_from) / rounds;

  // The floor under it: the fast reading of the body alone, no records.
  double read_best = 1e18;
  const long read_faults_from = MinorFaults();
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    base::JsonDoc doc = base::ReadJson(body);
    const std::size_t count = doc.root()["commands"].size();
    auto t1 = std::chrono::steady_clock::now();
    if (count != static_cast<std::size_t>(n)) {
      std::fprintf(stderr, "read failed: %zu commands\n", count);
      return 1;
    }
    read_best = std::min(read_best, Millis(t1 - t0));
  }

  const long read_faults = (MinorFaults() - read_faults_from) / rounds;

  // Reference: jq over the same body, once reading only the count and once
  // reshaping every record; its start-up alone is measured on "{}".
  auto dir = std::filesystem::temp_directory_path() / ("vt-bench-decode-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "pending.json";
  auto empty = dir / "empty.json";
  std::ofstream(file, std::ios::binary) << body;
  std::ofstream(empty, std::ios::binary) << "{}";
  double jq_count = 1e18, jq_map = 1e18, jq_start = 1e18;
  int jq_rounds = std::min(rounds, 5);
  bool jq_ok = true;
  for (int r = 0; r < jq_rounds && jq_ok; ++r) {
    double s = TimeCommand("jq -c . '" + empty.string() + "' >/dev/null");
    double c = TimeCommand("jq '.commands | length' '" + file.string() + "' >/dev/null");
    double m = TimeCommand("jq -c '.commands[] | {id, status, attempts: (.attempts // .recoveries)}' '" + file.string() +
                           "' >/dev/null");
    if (s < 0 || c < 0 || m < 0) jq_ok = false;
    jq_start = std::min(jq_start, s);
    jq_count = std::min(jq_count, c);
    jq_map = std::min(jq_map, m);
  }
  std::filesystem::remove_all(dir);

  std::printf("decode pending list: %d tasks, %.2f MiB body, %zu decoded\n", n, body.size() / 1048576.0, decoded);
  std::printf("  %-44s best %8.2f ms   mean %8.2f ms  (%d rounds, %ld page faults a round)\n",
              "vantrel DecodeTaskListAnswer (parse+records)", best, total / rounds, rounds, decode_faults);
  std::printf("  %-44s best %8.2f ms  (%ld page faults a round)\n", "  of which reading alone (ReadJson, count)",
              read_best, read_faults);
  if (jq_ok) {
    std::printf("  %-44s best %8.2f ms\n", "jq '.commands | length'", jq_count);
    std::printf("  %-44s best %8.2f ms\n", "jq '.commands[] | {id,status,attempts}'", jq_map);
    std::printf("  %-44s best %8.2f ms  (included in the two above)\n", "jq start-up on {}", jq_start);
  } else {
    std::printf("  jq: not available or failed; no reference figure\n");
  }
  return 0;
}
