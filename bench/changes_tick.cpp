// Task baselines and live-diff ticks on a generated tree, side by side with
// git on the same tree:
//  - plain folder (medians of three baselines of the same tree, as `git
//    status` is the median of three runs): taking the baseline (until the background index is
//    ready) plus one diff tick, beside `git status --porcelain` on the same
//    tree as a git repository; with the folders unwatched (every tick
//    examines every folder) and watched (a tick reads only the folders that
//    changed), and the watcher's own memory;
//  - git repository: one live-diff tick (and the git processes it starts),
//    beside `git diff HEAD --numstat` plus `git status --porcelain`;
//  - snapshot copies beside `cp -r` and `cp -r --reflink=auto`.
// Each with 10 and with 1,000 changed files.
// Usage: vt_bench_changes_tick [files (100000)] [keep | walk]
// ("walk": only the background index walk beside `git status`; the tree
// is kept.)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "changes/folder_watch.h"
#include "platform/dir_list.h"
#include "changes/preimage.h"
#include "changes/task_baseline.h"
#include "changes/touched.h"
#include "platform/process.h"
#include "platform/resource_usage.h"
#include "platform/write_back.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::vector<std::string> Env(const std::string& home) {
  const char* path = std::getenv("PATH");
  return {"HOME=" + home, "GIT_CONFIG_GLOBAL=" + home + "/gitconfig", "GIT_CONFIG_NOSYSTEM=1",
          "GIT_AUTHOR_NAME=b", "GIT_AUTHOR_EMAIL=b@example.com", "GIT_COMMITTER_NAME=b",
          "GIT_COMMITTER_EMAIL=b@example.com", std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
}

bool Run(const std::vector<std::string>& env, const std::string& dir, const std::string& prog,
         std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = prog;
  spec.args = std::move(args);
  spec.env = env;
  spec.dir = dir;
  auto r = platform::RunAndCapture(spec);
  return r.ok() && r->status.ok();
}

std::string FileName(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "d%03d/f%05d.txt", i / 100, i);
  return buf;
}

void MakeTree(const std::string& root, int files) {
  std::string body;
  for (int l = 0; l < 12; ++l) body += "line " + std::to_string(l) + " of a generated source file\n";
  for (int i = 0; i < files; ++i) {
    fs::path p = fs::path(root) / FileName(i);
    if (i % 100 == 0) fs::create_directories(p.parent_path());
    std::ofstream(p) << "// " << i << "\n" << body;
  }
}

void Change(const std::string& root, int first, int count) {
  for (int i = first; i < first + count; ++i) std::ofstream(fs::path(root) / FileName(i), std::ios::app) << "changed\n";
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double TimeMs(F f, int reps = 3) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    f();
    t.push_back(Ms(Clock::now() - t0));
  }
  return Median(t);
}

void Reset(const std::string& root, int first, int count) {
  std::string body;
  for (int l = 0; l < 12; ++l) body += "line " + std::to_string(l) + " of a generated source file\n";
  for (int i = first; i < first + count; ++i) std::ofstream(fs::path(root) / FileName(i)) << "// " << i << "\n" << body;
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  bool keep = argc > 2;  // "walk" keeps the tree too
  if (files < 2000) {
    std::fprintf(stderr, "usage: %s [files >= 2000] [keep]\n", argv[0]);
    return 2;
  }
  // The generated trees are kept between runs with "keep" and reused.
  const std::string root = (fs::temp_directory_path() / ("vt-bench-changes-" + std::to_string(files))).string();
  const std::string home = root + "/home", plain = root + "/plain", repo = root + "/repo";
  auto env = Env(home);
  auto t0 = Clock::now();
  if (!fs::exists(root + "/ready")) {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(home);
    std::ofstream(home + "/gitconfig").flush();
    MakeTree(plain, files);
    MakeTree(repo, files);
    Run(env, repo, "git", {"init", "-q", "."});
    Run(env, repo, "git", {"add", "-A"});
    Run(env, repo, "git", {"commit", "-qm", "tree"});
    std::ofstream(root + "/ready").flush();
  } else {
    Reset(plain, 0, 2030);
    Reset(repo, 0, 1010);
  }
  Run(env, repo, "git", {"status", "--porcelain"});  // settles the index
  // Writes still on their way to the disk (the generated trees, the last
  // phase's snapshots) would be charged to whatever is timed next.
  (void)platform::WriteBackAll();
  std::printf("tree: %d files in %s (ready in %.0f ms)\n\n", files, root.c_str(), Ms(Clock::now() - t0));

  changes::BaselineOptions opts;
  opts.git.env = env;
  if (argc > 2 && std::string(argv[2]) == "walk") {
    // Only the background index walk (no snapshots), watched and not,
    // beside `git status --porcelain`: the part of a baseline that grows
    // with the tree.
    double status = TimeMs([&] { Run(env, repo, "git", {"--no-optional-locks", "status", "--porcelain"}); }, 5);
    {
      // Each walk right after a process start (here `git status`): starting
      // a process marks this process's memory copy-on-write, and the walk
      // then pays a fault for every page it writes, as it does in a task
      // (git runs every few seconds).
      std::vector<double> t;
      for (int i = 0; i < 5; ++i) {
        Run(env, repo, "git", {"--no-optional-locks", "status", "--porcelain"});
        auto t0 = Clock::now();
        auto idx = changes::BgIndex::Start(plain, nullptr, opts.limits, nullptr);
        idx->WaitEnded();
        t.push_back(Ms(Clock::now() - t0));
      }
      std::printf("index walk right after a process start: %.0f ms  vs  git status --porcelain %.0f ms  -> %.2fx\n",
                  Median(t), status, Median(t) / status);
    }
    for (bool withStore : {false, true}) {
      for (bool watched : {false, true}) {
        double walk = TimeMs([&] {
          std::shared_ptr<changes::FolderWatcher> w = watched ? changes::FolderWatcher::Start() : nullptr;
          std::shared_ptr<changes::PreimageStore> store;
          if (withStore) store = changes::PreimageStore::New(opts.limits.fs_store_budget, plain, opts.store);
          auto idx = changes::BgIndex::Start(plain, store, opts.limits, w);
          while (!idx->Ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (store) store->Close();
          idx.reset();
        }, 5);
        std::printf("index walk, %s, %s: %.0f ms  vs  git status --porcelain %.0f ms  -> %.2fx\n",
                    watched ? "folders watched" : "unwatched", withStore ? "snapshots" : "no snapshots", walk, status,
                    walk / status);
      }
    }
    if (auto load = platform::LoadAverage()) std::printf("load average %.1f\n", *load);
    return 0;
  }
  if (auto load = platform::LoadAverage()) std::printf("load average %.1f\n\n", *load);
  int first = 0, plainFirst = 0;
  for (int changed : {10, 1000}) {
    std::printf("== %d changed files\n", changed);
    // The git baseline is taken before its tree changes; `git status` runs
    // on the changed tree.
    std::vector<std::string> actor;
    for (int i = first; i < first + changed; ++i) actor.push_back(FileName(i));
    auto tg = Clock::now();
    changes::TaskBaseline gb = changes::TaskBaseline::New(changes::Ctx{}, repo, std::nullopt, opts);
    double gmade = Ms(Clock::now() - tg);
    Change(repo, first, changed);
    gb.SetActorWrites(actor, true);
    (void)platform::WriteBackAll();
    double status = TimeMs([&] { Run(env, repo, "git", {"--no-optional-locks", "status", "--porcelain"}); });
    for (bool watched : {false, true}) {
      changes::BaselineOptions po = opts;
      po.limits.folder_watches = watched ? 0 : -1;
      // Three baselines of the same tree, as `git status` is the median of
      // three runs: each one from its start until its index is ready, then
      // one tick after the Runtime's writes; the changed files are put back
      // before the next.
      std::vector<double> made, indexed, snapped, ticks, idles;
      vocab::ChangeSet cs;
      std::string stats, watcherLine;
      std::vector<double> statusNow;
      uint64_t idleGit = 0;
      for (int rep = 0; rep < 3; ++rep) {
        Reset(plain, plainFirst, changed);
        // `git status` once more right before the baseline, after the same
        // churn (the last baseline's snapshots written and removed), so that
        // both sides meet the file system's caches in the same state.
        (void)platform::WriteBackAll();
        statusNow.push_back(TimeMs([&] { Run(env, repo, "git", {"--no-optional-locks", "status", "--porcelain"}); }, 1));
        (void)platform::WriteBackAll();
        auto tb = Clock::now();
        changes::TaskBaseline pb = changes::TaskBaseline::New(changes::Ctx{}, plain, std::nullopt, po);
        made.push_back(Ms(Clock::now() - tb));
        while (!pb.Fs()->index()->Ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        indexed.push_back(Ms(Clock::now() - tb));
        pb.Fs()->index()->WaitEnded();
        pb.Fs()->store()->WaitIdle();
        snapped.push_back(Ms(Clock::now() - tb));
        // The Runtime announces its writes, then makes them.
        std::vector<std::string> written;
        for (int i = plainFirst; i < plainFirst + changed; ++i) {
          written.push_back(FileName(i));
          pb.NoteTouchedKind(FileName(i), true, 0);
        }
        Change(plain, plainFirst, changed);
        pb.SetActorWrites(written, true);
        auto tt = Clock::now();
        cs = pb.Changes(changes::Ctx{});
        ticks.push_back(Ms(Clock::now() - tt));
        // A second tick with nothing changed since.
        const uint64_t gitBefore = changes::GitRuns();
        auto t2 = Clock::now();
        pb.Changes(changes::Ctx{});
        idles.push_back(Ms(Clock::now() - t2));
        idleGit = changes::GitRuns() - gitBefore;
        stats = pb.FsStats();
        if (auto w = pb.Fs()->watcher()) {
          auto f = w->Counts();
          char buf[160];
          std::snprintf(buf, sizeof buf, "  watcher: %lld folders watched (limit %lld), %lld refused\n",
                        static_cast<long long>(f.watches), static_cast<long long>(f.limit),
                        static_cast<long long>(f.refused));
          watcherLine = buf;
        }
        pb.Close();
      }
      Reset(plain, plainFirst, changed);
      double ready = Median(indexed), tick = Median(ticks);
      std::printf("plain folder, %s (medians of 3): baseline returned in %.1f ms, index ready %.0f ms (all snapshots "
                  "%.0f ms); tick %.0f ms, %zu files listed, +%d%s; next tick %.0f ms with %llu git processes\n",
                  watched ? "folders watched" : "unwatched", Median(made), ready, Median(snapped), tick,
                  cs.files ? cs.files->size() : 0, cs.added, cs.truncated ? ", truncated" : "", Median(idles),
                  static_cast<unsigned long long>(idleGit));
      std::printf("%s", watcherLine.c_str());
      double statusAfter = Median(statusNow);
      std::printf("  baseline+tick %.0f ms  vs  git status --porcelain %.0f ms  -> %.2fx;  tick alone %.2fx  "
                  "(git status run right before each baseline %.0f ms -> %.2fx)\n",
                  ready + tick, status, (ready + tick) / status, tick / status, statusAfter,
                  (ready + tick) / statusAfter);
      std::printf("  %s\n", stats.c_str());
    }
    plainFirst += changed;
    if (auto load = platform::LoadAverage()) std::printf("  load average %.1f\n", *load);

    vocab::ChangeSet cs;
    std::vector<double> ticks;
    uint64_t perTick = 0;
    for (int r = 0; r < 3; ++r) {
      uint64_t before = changes::GitRuns();
      auto t1 = Clock::now();
      cs = gb.Changes(changes::Ctx{});
      ticks.push_back(Ms(Clock::now() - t1));
      perTick = changes::GitRuns() - before;
    }
    double ref = TimeMs([&] {
      Run(env, repo, "git", {"--no-optional-locks", "diff", "HEAD", "--numstat"});
      Run(env, repo, "git", {"--no-optional-locks", "status", "--porcelain"});
    });
    std::printf("git repository: baseline %.0f ms; tick %.0f ms with %llu git processes, %zu files listed, +%d%s\n", gmade,
                Median(ticks), static_cast<unsigned long long>(perTick), cs.files ? cs.files->size() : 0, cs.added,
                cs.truncated ? ", truncated" : "");
    std::printf("  tick %.0f ms  vs  git diff HEAD --numstat + git status --porcelain %.0f ms (2 processes)  -> %.2fx\n\n",
                Median(ticks), ref, Median(ticks) / ref);
    gb.Close();
    first += changed;
  }
  // The watcher's own memory: every folder of the plain tree watched.
  {
    const std::size_t m0 = platform::HeapBytesInUse().value_or(0);
    auto w = changes::FolderWatcher::Start();
    int folders = 0;
    for (auto& e : fs::recursive_directory_iterator(plain)) {
      if (!e.is_directory()) continue;
      auto dir = platform::OpenDir::Open(e.path().string());
      if (!dir.ok()) continue;
      w->Arm(*dir, fs::relative(e.path(), plain).string());
      ++folders;
    }
    const std::size_t m1 = platform::HeapBytesInUse().value_or(0);
    auto f = w->Counts();
    std::printf("\n== watcher memory: %d folders, %lld watched (limit %lld of the system's %lld): %.1f KiB in this "
                "process (kernel, by its own sizing of about 1 KiB a watch: %.1f MiB)\n",
                folders, static_cast<long long>(f.watches), static_cast<long long>(f.limit),
                static_cast<long long>(platform::SystemDirWatchLimit()),
                (static_cast<double>(m1) - static_cast<double>(m0)) / 1024.0, static_cast<double>(f.watches) / 1024.0);
    w->Stop();
  }

  // Snapshot copies of 2,000 small files and 20 of 1 MiB.
  std::printf("\n== snapshot copies\n");
  const std::string src = root + "/snapsrc";
  Reset(plain, 0, 2000);
  for (int i = 0; i < 2000; ++i) {
    fs::path p = fs::path(src) / FileName(i);
    fs::create_directories(p.parent_path());
    fs::copy_file(fs::path(plain) / FileName(i), p, fs::copy_options::overwrite_existing);
  }
  std::string mib(1 << 20, 'm');
  for (int i = 0; i < 20; ++i) std::ofstream(src + "/big" + std::to_string(i) + ".bin") << mib;
  std::vector<std::pair<std::string, changes::FileState>> list;
  for (auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), src).string();
    list.push_back({rel, changes::StateOf(e.path().string())});
  }
  double ours = TimeMs([&] {
    changes::PreimageOptions po;
    auto store = changes::PreimageStore::New(128ll << 20, src, po);
    for (const auto& [rel, st] : list) store->Enqueue(rel, rel, st.entry.Size, st.entry.MTime);
    store->Seal();
    store->Wait();
    store->Close();
  });
  int n = 0;
  double cp = TimeMs([&] { Run(env, root, "cp", {"-r", src, root + "/cp" + std::to_string(n++)}); });
  double reflink = TimeMs([&] { Run(env, root, "cp", {"-r", "--reflink=auto", src, root + "/rl" + std::to_string(n++)}); });
  double bytes = 0;
  for (const auto& [rel, st] : list) bytes += static_cast<double>(st.entry.Size);
  std::printf("%zu files (%.1f MiB): preimage store %.0f ms  vs  cp -r %.0f ms, cp -r --reflink=auto %.0f ms\n", list.size(),
              bytes / 1048576.0, ours, cp, reflink);

  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("cp", 0) == 0 || name.rfind("rl", 0) == 0 || name == "snapsrc") fs::remove_all(e.path(), ec);
  }
  if (!keep) fs::remove_all(root, ec);
  return 0;
}
