// The readers of the two workspace walks around a run, from the moment the
// walk after the run has ended up to the result: the enforcement check, the
// evidence of changed files and artifacts, the activity's last look, the
// directory comparison and the final set's narrowing. Each walking both
// stamp tables of a 10,000-file project (--files N), against one comparison
// of the two walks made once and read by all of them. CPU time of this
// thread, medians of --runs N.
//
// Reference: the same readers walking the tables, as each did by itself.
// Also: of the readers of the one comparison, the part that has to wait for
// it (the final set finds the tracked files the walk after did not see
// beside the comparison, on another core).
//
//   vt_bench_walk_readers [--files N] [--runs N]
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "changes/final_paths.h"
#include "changes/fs_watcher.h"
#include "changes/reconcile.h"
#include "changes/scan.h"
#include "changes/walk_compare.h"
#include "turn/enforcement.h"
#include "turn/scaffold.h"
#include "turn/walk_evidence.h"
#include "vocab/scope.h"
#include "vocab/stamp_compare.h"

namespace {

double ThreadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int files = 10000, runs = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--files") files = std::max(1, std::atoi(argv[i + 1]));
    if (k == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  char tmpl[] = "/tmp/vt-bench-s14a-walk-readers-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = std::filesystem::canonical(tmpl).string();

  // A committed project of small files in folders of 100, an hour old; the
  // run wrote one file and added one.
  const int64_t base = 1'700'000'000'000'000'000 - 3'600'000'000'000;
  const int64_t unsureSince = base + 3'600'000'000'000;  // the baseline's start, less its margin
  auto before = std::make_shared<vocab::StampTable>();
  std::vector<std::string> tracked;
  for (int i = 0; i < files; ++i) {
    const std::string p = "pkg" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt";
    vocab::FileStamp st;
    st.size = 10;
    st.mtime = base + i;
    st.ctime = base + i;
    st.ino = 1000 + static_cast<uint64_t>(i);
    st.mode = 0100644;
    (*before)[p] = st;
    tracked.push_back(p);
  }
  std::sort(tracked.begin(), tracked.end());
  auto after = std::make_shared<vocab::StampTable>(*before);
  (*after)["pkg7/file777.txt"].mtime = unsureSince + 3'000'000'000;
  (*after)["pkg7/file777.txt"].ctime = unsureSince + 3'000'000'000;
  (*after)["pkg7/new.txt"] = vocab::FileStamp{5, unsureSince + 3'000'000'000, unsureSince + 3'000'000'000, 99, 0100644};
  const std::shared_ptr<const vocab::StampTable> b = before, a = after;
  const vocab::Scope scope = vocab::NewScope(root, "bench");
  const vocab::GrantedTiers granted = {{"read", true}, {"write", true}};

  std::size_t sink = 0;
  if (std::getenv("VT_BENCH_PARTS")) {
    auto time = [&](const char* what, auto fn) {
      std::vector<double> ms;
      for (int r = 0; r < runs; ++r) {
        const double t0 = ThreadCpuMs();
        sink += fn();
        ms.push_back(ThreadCpuMs() - t0);
      }
      std::printf("  %-40s %8.3f ms\n", what, Median(ms));
    };
    const auto c = vocab::StampComparison::Make(b, a, {unsureSince - 2'000'000'000});
    time("compare", [&] { return vocab::StampComparison::Make(b, a, {unsureSince - 2'000'000'000})->PathCount(); });
    time("enforcement, tables", [&] { return turn::CheckEnforcement(b.get(), a.get(), granted, scope, true).checked; });
    time("enforcement, compared", [&] { return turn::CheckEnforcement(*c, granted, scope, true).checked; });
    time("scaffold, tables", [&] { return std::size_t(turn::ChangedBeyondRuntimeScaffold(*b, *a, "claude")); });
    time("scaffold, compared", [&] { return std::size_t(turn::MovedBeyondRuntimeScaffold(*c, "claude")); });
    time("moved+scanned, tables", [&] { return changes::MovedPaths(*b, *a).size() + changes::ScanChanges(b.get(), a.get()).files.size(); });
    time("moved+scanned, compared", [&] { return changes::MovedPathsOf(*c).size() + changes::ScanChangesOf(*c).files.size(); });
    time("last look, tables", [&] { changes::FsActivityWatcher w(root, b); w.given_scan = [&] { return a; }; return w.Poll().size(); });
    time("last look, compared", [&] { changes::FsActivityWatcher w(root, b); w.given_scan = [&] { return a; }; w.given_compared = [&] { return c; }; return w.Poll().size(); });
    time("narrow, tables", [&] { return changes::NarrowByWalks(*b, *a, tracked, {}, unsureSince, 2000).paths.size(); });
    time("narrow, compared", [&] { return changes::NarrowByComparison(*c, tracked, {}, unsureSince, 2000).paths.size(); });
    time("unseen tracked (beside the comparison)", [&] { return changes::TrackedNotIn(*a, tracked, true).paths.size(); });
    const changes::UnseenTracked unseen = changes::TrackedNotIn(*a, tracked, true);
    time("narrow, compared, unseen found beside", [&] {
      return changes::NarrowByComparison(*c, tracked, {}, unsureSince, 2000, &unseen).paths.size();
    });
  }
  // What of the readers waits for the comparison: all of them, with the
  // tracked files the walk after did not see found beside the comparison
  // (on another core) as the final set does.
  // Every reader of one comparison; `unseen`: the tracked files the walk
  // after did not see, found beforehand.
  auto readCompared = [&](const auto& c, const changes::UnseenTracked* unseen) {
    const auto v = turn::CheckEnforcement(*c, granted, scope, true);
    sink += v.checked;
    sink += turn::MovedBeyondRuntimeScaffold(*c, "claude");
    sink += changes::MovedPathsOf(*c).size();
    sink += changes::ScanChangesOf(*c).files.size();
    changes::FsActivityWatcher w(root, b);
    w.given_scan = [&] { return a; };
    w.given_compared = [&] { return c; };
    sink += w.Poll().size();
    sink += changes::NarrowByComparison(*c, tracked, {}, unsureSince, 2000, unseen).paths.size();
  };
  std::vector<double> afterMs;
  {
    const auto c = vocab::StampComparison::Make(b, a, {unsureSince - 2'000'000'000});
    const changes::UnseenTracked unseen = changes::TrackedNotIn(*a, tracked, true);
    for (int r = 0; r < runs; ++r) {
      const double t0 = ThreadCpuMs();
      readCompared(c, &unseen);
      afterMs.push_back(ThreadCpuMs() - t0);
    }
  }
  std::vector<double> oldMs, newMs;
  for (int r = 0; r < runs; ++r) {
    double t0 = ThreadCpuMs();
    {
      // Each reader by itself.
      const auto v = turn::CheckEnforcement(b.get(), a.get(), granted, scope, true);
      sink += v.checked;
      sink += turn::ChangedBeyondRuntimeScaffold(*b, *a, "claude");
      sink += changes::MovedPaths(*b, *a).size();
      sink += changes::ScanChanges(b.get(), a.get()).files.size();
      changes::FsActivityWatcher w(root, b);
      w.given_scan = [&] { return a; };
      sink += w.Poll().size();
      sink += changes::NarrowByWalks(*b, *a, tracked, {}, unsureSince, 2000).paths.size();
    }
    double t1 = ThreadCpuMs();
    {
      // One comparison, read by all of them.
      readCompared(vocab::StampComparison::Make(b, a, {unsureSince - 2'000'000'000}), nullptr);
    }
    double t2 = ThreadCpuMs();
    oldMs.push_back(t1 - t0);
    newMs.push_back(t2 - t1);
  }
  double load[3] = {0, 0, 0};
  (void)::getloadavg(load, 3);
  std::printf("readers of the walks around a run, %d files, CPU of one thread, medians of %d runs (load average %.2f):\n",
              files, runs, load[0]);
  std::printf("  one comparison read by all of them   %8.3f ms\n", Median(newMs));
  std::printf("  reference: each reader walking both tables   %8.3f ms\n", Median(oldMs));
  std::printf("  of the first, what waits for the comparison once it is made   %8.3f ms\n", Median(afterMs));
  std::printf("  (%zu)\n", sink % 10);
  std::filesystem::remove_all(root);
  return 0;
}
