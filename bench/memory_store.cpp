// Workspace memory as every turn uses it: load the four memory files, put a
// record, save them again, with 10,000 records on disk; beside it the same
// read-modify-write of the same JSON files done with jq.
// Usage: vt_bench_memory_store [records] (default 10000) [rounds] (default 7)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/json.h"
#include "run_tool.h"
#include "workforce/exec_context.h"
#include "workforce/memory_files.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its own copy, because sorting reorders the samples. With 7 rounds it returns v[3], the
// fourth smallest; with an even count such as 6 it also returns v[3], the upper of the two middle
// values, with no averaging.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const char* const kTypes[] = {"VERIFIED_FACT", "DECISION", "FAILED_ATTEMPT", "FACT"};

// Builds the same record for the same i apart from nothing random, so runs are comparable. The
// type cycles through kTypes, so 10,000 records give 2,500 of each; subjects repeat after 500 and
// creation times lie one second apart. The ID is unique per i: 42 gives rec-100042.
workforce::MemoryRecord Record(size_t i) {
  workforce::MemoryRecord r;
  r.ID = "rec-" + std::to_string(100000 + i);
  r.Type = kTypes[i % 4];
  r.Subject = "subject-" + std::to_string(i % 500);
  r.Statement = "任务 " + std::to_string(i) + " 交付了 src/module" + std::to_string(i % 97) +
                "/file.cpp 的修改，构建与测试都通过 <ok> & verified";
  r.Authority = "main_agent_independent_verification";
  r.SourceID = "claude-code";
  r.EvidenceRef = "task:" + std::to_string(i) + " files=3";
  r.BuildIdentity = "1.0.2/abcdef0";
  r.CreatedAt = base::Time::FromUnix(1700000000 + static_cast<int64_t>(i), 123456789);
  r.Status = "ACTIVE";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::string tmpl = (fs::temp_directory_path() / "vt-bench-memory-XXXXXX").string();
  // mkdtemp overwrites the X's inside tmpl itself, so dir can only be built from it afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl + "/.marrowbay";
  std::ostringstream quiet;
  workforce::FileRepository repo(dir, {&quiet, std::chrono::milliseconds(30000), 64u << 20});
  {
    // The seed store lives in its own block, so its memory is released before the first
    // measurement.
    workforce::MemoryStore seed;
    for (size_t i = 0; i < n; ++i) seed.Insert(Record(i));
    if (base::Error err = repo.Save(seed)) {
      std::fprintf(stderr, "seed: %s\n", err.message().c_str());
      return 1;
    }
  }
  // Summed before the rounds add records, so the size printed at the end is that of the seeded
  // files.
  size_t bytes = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) bytes += e.file_size();
  }

  std::vector<double> load, put, save, update, context, jq, parse;
  for (int r = 0; r < rounds; ++r) {
    auto p0 = Clock::now();
    // The parsed documents are thrown away: this is the bare cost of reading and parsing, to hold
    // against the Load figure. Running first, it also reads the files just before Load is timed.
    for (const char* name : {"verified-facts.json", "decisions.json", "failed-attempts.json", "memory-records.json"}) {
      auto text = platform::ReadFile(dir + "/" + name);
      if (!text.ok() || !base::ParseJson(*text).ok()) return 1;
    }
    parse.push_back(Ms(Clock::now() - p0));
    auto t0 = Clock::now();
    workforce::MemoryLoad m = repo.Load();
    auto t1 = Clock::now();
    if (m.error) {
      std::fprintf(stderr, "load: %s\n", m.error.message().c_str());
      return 1;
    }
    // Indexes from n upwards were not seeded, so each round brings a new ID: with n = 10000, round
    // 2 puts rec-110002. The type is fixed because kTypes would otherwise change it from round to
    // round.
    workforce::MemoryRecord rec = Record(n + static_cast<size_t>(r));
    rec.Type = "FACT";
    (void)m.store.Put(rec);
    auto t2 = Clock::now();
    workforce::ExecutionContextInput in;
    // Only a pointer is handed over, so m must stay alive while the context is built.
    in.Memory = &m.store;
    in.MaxVerifiedFacts = 12;
    in.MaxDecisions = 8;
    in.MaxFailedAttempts = 10;
    in.MaxArtifacts = 20;
    auto ctx = workforce::BuildExecutionContext(in);
    auto t3 = Clock::now();
    if (base::Error err = repo.Save(m.store, &m.notes)) {
      std::fprintf(stderr, "save: %s\n", err.message().c_str());
      return 1;
    }
    auto t4 = Clock::now();
    base::Error err = repo.Update([&](workforce::MemoryStore& s) {
      // The offset of 1000 keeps these IDs apart from those of the Put above for up to 1000
      // rounds.
      workforce::MemoryRecord more = Record(n + 1000 + static_cast<size_t>(r));
      more.Type = "FACT";
      (void)s.Put(more);
      return true;
    });
    auto t5 = Clock::now();
    // Checked after t5, so the checks stay out of the Update time.
    if (err || ctx.VerifiedFacts.empty()) return 1;
    load.push_back(Ms(t1 - t0));
    put.push_back(Ms(t2 - t1));
    context.push_back(Ms(t3 - t2));
    save.push_back(Ms(t4 - t3));
    update.push_back(Ms(t5 - t4));

    // jq: each file read, one record appended, written to a temporary file
    // that then replaces it (the same read-modify-write without the rules).
    auto j0 = Clock::now();
    for (const char* name : {"verified-facts.json", "decisions.json", "failed-attempts.json", "memory-records.json"}) {
      std::string path = dir + "/" + name, tmp = path + ".jq";
      // The output goes to a second file because redirecting onto path would empty it before jq
      // had read it. The time includes starting jq four times a round.
      if (!bench::RunTool({"jq", ".records += [{\"id\":\"jq\",\"source_type\":\"FACT\"}]", path}, tmp)) {
        std::fprintf(stderr, "jq failed (is jq installed?)\n");
        return 1;
      }
      fs::rename(tmp, path);
    }
    jq.push_back(Ms(Clock::now() - j0));
    // Restore a clean set for the next round.
    workforce::MemoryLoad again = repo.Load();
    workforce::MemoryStore clean;
    // Drops only the records jq appended. Those stored by Put and Update remain, so the store can
    // grow by up to two records a round.
    for (const auto& rr : again.store.All()) {
      if (rr.ID != "jq") clean.Insert(rr);
    }
    (void)repo.Save(clean);
  }

  std::printf("workspace memory, %zu records, %.1f MiB in 4 files, median of %d rounds\n", n,
              static_cast<double>(bytes) / (1 << 20), rounds);
  std::printf("  read + ParseJson alone (4 files) %6.1f ms\n", Median(parse));
  std::printf("  Load (4 files)                 %8.1f ms\n", Median(load));
  std::printf("  Put (one record)               %8.3f ms\n", Median(put));
  std::printf("  BuildExecutionContext          %8.1f ms\n", Median(context));
  std::printf("  Save (4 files, temp+fsync)     %8.1f ms\n", Median(save));
  std::printf("  Load+Put+Save, locked (Update) %8.1f ms\n", Median(update));
  std::printf("  jq read+append+write (4 files) %8.1f ms   <- reference\n", Median(jq));
  fs::remove_all(tmpl);
  return 0;
}
