// The turn's walk of the workspace (both stamp tables from one walk, as a
// turn takes them before and after the Runtime's run) and the enforcement check on the two walks, on a tree of
// folders of 100 files (10,000 files by default), beside `find -type f
// -printf` on the same tree (one process that looks at every entry the
// same way), the walk through a memory of the last one (unchanged tree,
// one file changed, the first walk that arms every watch), and the walk
// alone beside the folder-by-folder walk (FsWalkParallel) with 1, 2, 4 and
// 8 threads. Medians of N runs.
// Usage: vt_bench_scan [files (10000)] [runs (15)] [per-folder (100)] [memory|changed|fresh|checked|looked-up]
// ("memory" / "changed" / "fresh": only the walk through its memory of an
// unchanged tree / of a tree where one file changed before each walk /
// without a memory; "checked" / "looked-up": only the enforcement check on
// two walks, as the turn makes it / with every folder looked up; for a
// profiler)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "cpu_time.h"
#include "changes/scan.h"
#include "changes/tree_walk.h"
#include "changes/folder_watch.h"
#include "changes/walk_memory.h"
#include "turn/enforcement.h"
#include "turn/scaffold.h"
#include "platform/dir_watch.h"
#include "platform/process.h"
#include "vocab/scope.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void MakeTree(const std::string& root, int n, int per) {
  for (int i = 0; i < n; ++i) {
    const fs::path dir = fs::path(root) / ("pkg" + std::to_string(i / per));
    if (i % per == 0) fs::create_directories(dir);
    std::ofstream(dir / ("file" + std::to_string(i) + ".txt")) << "line " << i << "\n";
  }
}

// The system's notifications of folders, without those of single files
// (as where the system has none): every file is examined on every walk.
class FoldersOnly : public platform::DirWatch {
 public:
  explicit FoldersOnly(std::unique_ptr<platform::DirWatch> real) : real_(std::move(real)) {}
  base::Result<int> Add(const platform::DirRef& dir) override { return real_->Add(dir); }
  std::vector<platform::DirWatchEvent> Drain() override { return real_->Drain(); }
  int64_t watches() const override { return real_->watches(); }
  int64_t limit() const override { return real_->limit(); }

 private:
  std::unique_ptr<platform::DirWatch> real_;
};

struct Walked {
  double ms = 0, cpu = 0;
  long faults = 0;
  std::size_t files = 0;
};

// One turn's walk as the turn takes it: both tables from the walk.
Walked WalkOnce(const std::string& root, int threads, changes::WalkMemory* memory = nullptr) {
  const auto t0 = Clock::now();
  const double c0 = bench::ProcessCpuSeconds();
  const long f0 = bench::MinorFaults();
  auto both = changes::ScanDirBoth(root, threads, memory);
  Walked w;
  w.ms = Ms(Clock::now() - t0);
  w.cpu = (bench::ProcessCpuSeconds() - c0) * 1000;
  w.faults = bench::MinorFaults() - f0;
  w.files = both.ok() ? both->artifacts.size() : 0;
  if (memory && both.ok()) {
    // As the agent does once a turn is done with them (outside the walk).
    memory->Recycle(std::move(both->tree));
    memory->Recycle(std::move(both->artifacts));
  }
  return w;
}

// The turn's walk as it was before TreeWalk: the folder-by-folder walk
// hands each folder's files over under a lock, where both tables are
// filled (a file held against the fingerprint rules besides).
Walked FolderWalkOnce(const std::string& root, int threads) {
  const auto t0 = Clock::now();
  const double c0 = bench::ProcessCpuSeconds();
  const changes::ExcludeSet art = changes::ArtifactScanExcludes();
  changes::ExcludeSet treeOnly;
  for (const auto& r : changes::FingerprintExcludes().Rules) {
    if (r.Name == "build-output" || r.Name == "packaged-artifact") treeOnly.Add(r);
  }
  changes::StampTables out;
  changes::ExcludeCtx ctx;
  std::string abs;
  auto outOfTree = [&](std::string_view rel, bool dir, int64_t size) {
    abs.assign(root).append("/").append(rel);
    ctx.Rel = rel;
    ctx.Abs = abs;
    ctx.IsDir = dir;
    ctx.Size = size;
    return treeOnly.CheckIn(ctx) != nullptr;
  };
  std::unordered_map<std::string, bool> folderOut{{std::string(), false}};
  std::function<bool(std::string_view)> folderLeftOut = [&](std::string_view folder) -> bool {
    if (auto it = folderOut.find(std::string(folder)); it != folderOut.end()) return it->second;
    std::size_t slash = folder.rfind('/');
    bool left = folderLeftOut(slash == std::string_view::npos ? std::string_view() : folder.substr(0, slash)) ||
                outOfTree(folder, true, 0);
    folderOut.emplace(std::string(folder), left);
    return left;
  };
  changes::FsWalkParallel(root, &art, false, threads, [&](std::vector<changes::WalkedFile>& files) {
    for (const changes::WalkedFile& f : files) {
      const changes::FileStamp stamp{f.entry.Size, f.entry.MTime, f.entry.CTime, f.entry.Ino, f.entry.Mode};
      std::size_t slash = f.rel.rfind('/');
      std::string_view rel = f.rel;
      std::string_view folder = slash == std::string::npos ? std::string_view() : rel.substr(0, slash);
      if (!folderLeftOut(folder) && !outOfTree(rel, false, f.entry.Size)) out.tree.emplace(f.rel, stamp);
      out.artifacts.emplace(f.rel, stamp);
    }
    return true;
  });
  Walked w;
  w.ms = Ms(Clock::now() - t0);
  w.cpu = (bench::ProcessCpuSeconds() - c0) * 1000;
  w.files = out.artifacts.size();
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  const int per = argc > 3 ? std::max(1, std::atoi(argv[3])) : 100;
  std::string tmpl = (fs::temp_directory_path() / "vt-bench-scan-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string root = tmpl + "/tree";
  MakeTree(root, files, per);
  const std::string_view only = argc > 4 ? std::string_view(argv[4]) : std::string_view();
  if (only == "memory" || only == "changed" || only == "fresh") {
    // Only the walk through its memory (or only the walk without one),
    // over and over (for a profiler).
    const bool remembered = only != "fresh";
    changes::WalkMemory memory;
    std::vector<double> ms, cpu;
    for (int i = 0; i <= runs; ++i) {
      if (i == 1) memory.ArmWaitingFiles();  // as the agent does while idle
      if (only == "changed") std::ofstream(root + "/pkg0/file0.txt", std::ios::app) << "x";
      Walked w = WalkOnce(root, 0, remembered ? &memory : nullptr);
      if (i > 0) {
        ms.push_back(w.ms);
        cpu.push_back(w.cpu);
      }
    }
    std::printf("walk %s, %d files, %s: %.2f ms (CPU %.2f ms)\n",
                remembered ? "through its memory" : "without a memory", files,
                only == "changed" ? "one file changed before each walk" : "tree unchanged", Median(ms), Median(cpu));
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return 0;
  }
  if (only == "checked" || only == "looked-up") {
    const bool walked = only == "checked";
    auto before = changes::ScanDirBoth(root, 0);
    auto after = changes::ScanDirBoth(root, 0);
    if (!before.ok() || !after.ok()) return 1;
    const vocab::Scope scope = vocab::NewScope(fs::canonical(root).string(), "bench");
    const vocab::GrantedTiers granted{{"read", true}, {"write", true}, {"exec", true}};
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      turn::EnforcementVerdict v =
          turn::CheckEnforcement(&before->tree_table(), &after->tree_table(), granted, scope, walked);
      ms.push_back(Ms(Clock::now() - t0));
      if (v.violated) std::printf("  (the check found something: %s)\n", v.detail.c_str());
    }
    std::printf("enforcement check, %d files, %s: %.2f ms\n", files,
                walked ? "as the turn makes it" : "every folder looked up", Median(ms));
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return 0;
  }
  double load[3] = {0, 0, 0};
  (void)::getloadavg(load, 3);
  std::printf("walk of %d files in folders of %d, medians of %d runs (load average %.2f):\n", files, per, runs, load[0]);

  std::vector<double> findMs;
  for (int i = 0; i < runs; ++i) {
    platform::ProcessSpec ps;
    ps.program = "/usr/bin/find";
    ps.args = {root, "-type", "f", "-printf", "%s %T@ %P\n"};
    const auto t0 = Clock::now();
    auto r = platform::RunAndCapture(ps);
    findMs.push_back(Ms(Clock::now() - t0));
    if (!r.ok()) return 1;
  }
  (void)WalkOnce(root, 0);  // warm the caches the same way for every count
  {
    std::vector<double> ms, cpu, faults;
    std::size_t n = 0;
    for (int i = 0; i < runs; ++i) {
      Walked w = WalkOnce(root, 0);
      ms.push_back(w.ms);
      cpu.push_back(w.cpu);
      faults.push_back(static_cast<double>(w.faults));
      n = w.files;
    }
    std::printf("  turn's walk: both tables                  %8.2f ms  (CPU %6.2f ms, %.0f page faults)  %zu files\n",
                Median(ms), Median(cpu), Median(faults), n);
    std::vector<double> oldMs, oldCpu;
    for (int i = 0; i < runs; ++i) {
      Walked w = FolderWalkOnce(root, 4);
      oldMs.push_back(w.ms);
      oldCpu.push_back(w.cpu);
    }
    std::printf("  the same, folder by folder (FsWalkParallel, 4 threads, as before) %8.2f ms  (CPU %6.2f ms)\n",
                Median(oldMs), Median(oldCpu));
  }
  // The turn's walk through a memory of the last one, as the resident agent
  // takes it: the second and later walks of an unchanged tree, and of a
  // tree where one file changed between walks (its folder's watch reports
  // it, so that folder's files are examined again, without listing it).
  {
    changes::WalkMemory memory;
    (void)changes::ScanDirBoth(root, 0, &memory);
    memory.ArmWaitingFiles();  // as the agent does while idle
    std::vector<double> ms, cpu, oneMs, oneCpu;
    int64_t listed = 0, reused = 0, folders = 0, oneListed = 0, examined = 0, oneExamined = 0;
    const std::string changed = root + "/pkg0/file0.txt";
    for (int i = 0; i < runs; ++i) {
      Walked w = WalkOnce(root, 0, &memory);
      ms.push_back(w.ms);
      cpu.push_back(w.cpu);
      listed = memory.Last().listed;
      reused = memory.Last().reused;
      folders = memory.Last().folders;
      examined = memory.Last().examined;
    }
    for (int i = 0; i < runs; ++i) {
      std::ofstream(changed, std::ios::app) << "x";
      Walked w = WalkOnce(root, 0, &memory);
      oneMs.push_back(w.ms);
      oneCpu.push_back(w.cpu);
      oneListed = memory.Last().listed;
      oneExamined = memory.Last().examined;
    }
    std::printf("  turn's walk through its memory, tree unchanged %8.2f ms  (CPU %6.2f ms)  %lld of %lld folders listed, %lld results reused, %lld files examined\n",
                Median(ms), Median(cpu), static_cast<long long>(listed), static_cast<long long>(folders),
                static_cast<long long>(reused), static_cast<long long>(examined));
    std::printf("  the same, one file changed before each walk    %8.2f ms  (CPU %6.2f ms)  %lld folders listed, %lld files examined\n",
                Median(oneMs), Median(oneCpu), static_cast<long long>(oneListed), static_cast<long long>(oneExamined));
    for (int threads : {1, 2}) {
      std::vector<double> tMs, tCpu;
      for (int i = 0; i < runs; ++i) {
        Walked w = WalkOnce(root, threads, &memory);
        tMs.push_back(w.ms);
        tCpu.push_back(w.cpu);
      }
      std::printf("  the same, tree unchanged, %d thread%s             %8.2f ms  (CPU %6.2f ms)\n", threads,
                  threads == 1 ? " " : "s", Median(tMs), Median(tCpu));
    }
  }
  // The first walk through a new memory, which watches every folder before
  // reading it and leaves the files' watches to be armed afterwards: the
  // one-time cost of the watches, beside
  // the same walk watching folders only (every file then examined on each
  // walk) and the walk without a memory.
  {
    const changes::FolderWatcher::MakeFn foldersOnly = [](int64_t m)
        -> base::Result<std::unique_ptr<platform::DirWatch>> {
      auto real = platform::DirWatch::Start({m});
      if (!real.ok()) return real.error();
      return std::unique_ptr<platform::DirWatch>(new FoldersOnly(std::move(*real)));
    };
    std::vector<double> ms, cpu, fMs, fCpu, nMs, nCpu, fAgainCpu, armMs, armCpu, nextCpu;
    int64_t watches = 0, armedLater = 0;
    for (int i = 0; i < runs; ++i) {
      {
        // Its file watches armed afterwards, here by hand rather than on
        // the memory's own thread, to time them apart.
        changes::WalkMemory memory(nullptr, 0, false);
        Walked w = WalkOnce(root, 0, &memory);
        ms.push_back(w.ms);
        cpu.push_back(w.cpu);
        const auto t0 = Clock::now();
        const double c0 = bench::ProcessCpuSeconds();
        memory.ArmWaitingFiles();
        armMs.push_back(Ms(Clock::now() - t0));
        armCpu.push_back((bench::ProcessCpuSeconds() - c0) * 1000);
        watches = memory.watcher()->Counts().file_watches;
        armedLater = memory.Last().armed_later;
        nextCpu.push_back(WalkOnce(root, 0, &memory).cpu);
      }
      {
        changes::WalkMemory memory(foldersOnly);
        Walked w = WalkOnce(root, 0, &memory);
        fMs.push_back(w.ms);
        fCpu.push_back(w.cpu);
        fAgainCpu.push_back(WalkOnce(root, 0, &memory).cpu);
      }
      Walked w = WalkOnce(root, 0);
      nMs.push_back(w.ms);
      nCpu.push_back(w.cpu);
    }
    std::printf("  first walk through a new memory (no file watch armed) %8.2f ms  (CPU %6.2f ms)\n", Median(ms),
                Median(cpu));
    std::printf("  its %lld file watches armed afterwards (%lld kept) %8.2f ms  (CPU %6.2f ms); the next walk CPU %6.2f ms\n",
                static_cast<long long>(watches), static_cast<long long>(armedLater), Median(armMs), Median(armCpu),
                Median(nextCpu));
    std::printf("  the same, folders watched only                 %8.2f ms  (CPU %6.2f ms); its later walks CPU %6.2f ms\n",
                Median(fMs), Median(fCpu), Median(fAgainCpu));
    std::printf("  the same walk without a memory                 %8.2f ms  (CPU %6.2f ms)\n", Median(nMs), Median(nCpu));
  }
  // The walk with its in-order hand-over, nothing done with the files, and
  // the tables made from a walk already ended: the two halves of the turn's
  // walk.
  {
    const changes::ExcludeSet art = changes::ArtifactScanExcludes();
    std::vector<double> handMs, tableMs;
    for (int i = 0; i < runs; ++i) {
      changes::TreeWalk walk;
      std::size_t n = 0;
      const changes::TreeWalk::FileFn count = [&n](std::string_view, std::string_view, const changes::FsEntry&,
                                                   bool) { ++n; };
      auto t0 = Clock::now();
      walk.Walk(root, &art, false, 0, nullptr, &count);
      handMs.push_back(Ms(Clock::now() - t0));
      t0 = Clock::now();
      changes::StampTable t;
      std::string rel;
      walk.ForEach([&](std::string_view folder, std::string_view name, const changes::FsEntry& e) {
        rel.assign(folder);
        if (!folder.empty()) rel.push_back('/');
        rel.append(name);
        t.emplace_hint(t.end(), rel, changes::FileStamp{e.Size, e.MTime, e.CTime, e.Ino, e.Mode});
      });
      tableMs.push_back(Ms(Clock::now() - t0));
    }
    std::printf("  walk with the in-order hand-over, no tables %8.2f ms; one table after it %8.2f ms\n",
                Median(handMs), Median(tableMs));
  }
  // The walk alone, before any table is built from it, beside the
  // folder-by-folder walk (FsWalkParallel) with the same rules, taken in
  // turns.
  const changes::ExcludeSet rules = changes::ArtifactScanExcludes();
  for (int threads : {1, 2, 4, 8}) {
    std::vector<double> ms, cpu, oldMs, oldCpu;
    for (int i = 0; i < runs; ++i) {
      {
        changes::TreeWalk walk;
        const auto t0 = Clock::now();
        const double c0 = bench::ProcessCpuSeconds();
        walk.Walk(root, &rules, false, threads);
        ms.push_back(Ms(Clock::now() - t0));
        cpu.push_back((bench::ProcessCpuSeconds() - c0) * 1000);
      }
      {
        std::size_t n = 0;
        const auto t0 = Clock::now();
        const double c0 = bench::ProcessCpuSeconds();
        changes::FsWalkParallel(root, &rules, false, threads, [&](std::vector<changes::WalkedFile>& files) {
          n += files.size();
          return true;
        });
        oldMs.push_back(Ms(Clock::now() - t0));
        oldCpu.push_back((bench::ProcessCpuSeconds() - c0) * 1000);
      }
    }
    std::printf("  walk alone, %d threads: TreeWalk %7.2f ms (CPU %6.2f)   FsWalkParallel %7.2f ms (CPU %6.2f)\n",
                threads, Median(ms), Median(cpu), Median(oldMs), Median(oldCpu));
  }
  std::printf("  reference: find -type f -printf       %8.2f ms  (a process start included)\n", Median(findMs));
  // The exclude check alone on every file of the tree under the turn's two
  // rule sets: the rules asked one by one (as before), the compiled check,
  // and the compiled check told that the file's folder was let through (as
  // the walk asks it).
  {
    const changes::ExcludeSet tree = changes::FingerprintExcludes();
    std::vector<std::string> rels;
    changes::FsWalk(root, nullptr, false, [&](const changes::WalkFile& f) {
      rels.emplace_back(f.rel);
      return true;
    });
    auto timed = [&](int how) {
      std::vector<double> ns;
      changes::ExcludeCtx ctx;
      std::string abs;
      std::size_t hits = 0;
      for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        for (const auto& r : rels) {
          abs.assign(root).append("/").append(r);
          for (const changes::ExcludeSet* set : {&rules, &tree}) {
            ctx.Rel = r;
            ctx.Abs = abs;
            ctx.IsDir = false;
            ctx.Size = 100;
            ctx.ParentLetThrough = how == 2;
            hits += (how == 0 ? set->CheckOneByOne(ctx) : set->CheckIn(ctx)) != nullptr;
          }
        }
        ns.push_back(Ms(Clock::now() - t0) * 1e6 / static_cast<double>(2 * std::max<std::size_t>(1, rels.size())));
      }
      if (hits != 0) std::printf("  (the rules left out %zu files)\n", hits);
      return Median(ns);
    };
    const double oneByOne = timed(0), compiled = timed(1), below = timed(2);
    std::printf("  exclude check alone, %zu files x 2 rule sets: one by one %6.0f ns/check   compiled %6.0f ns   below a let-through folder %6.0f ns\n",
                rels.size(), oneByOne, compiled, below);
  }

  // The enforcement check of a turn with write granted: the two walks
  // compared and every file's real place checked against the workspace.
  auto before = changes::ScanDirBoth(root, 0);
  auto after = changes::ScanDirBoth(root, 0);
  if (!before.ok() || !after.ok()) return 1;
  const vocab::Scope scope = vocab::NewScope(fs::canonical(root).string(), "bench");
  const vocab::GrantedTiers granted{{"read", true}, {"write", true}, {"exec", true}};
  // As the turn makes it (the walk after the run followed no link), and
  // with every folder looked up again.
  for (bool walked : {true, false}) {
    std::vector<double> check;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      turn::EnforcementVerdict v =
          turn::CheckEnforcement(&before->tree_table(), &after->tree_table(), granted, scope, walked);
      check.push_back(Ms(Clock::now() - t0));
      if (v.violated) std::printf("  (the check found something: %s)\n", v.detail.c_str());
    }
    std::printf("  enforcement check (both tables, escape test%s) %8.2f ms\n",
                walked ? ", as the turn makes it" : ", every folder looked up", Median(check));
  }
  // Whether the run changed files beyond the Runtime's own folders: the
  // worst case, nothing changed, so every path of both tables is looked at.
  {
    const turn::LoginPathsFn paths = [](std::string_view, std::string_view home) {
      return std::vector<turn::LoginPath>{{std::string(home) + "/.claude/.credentials.json", false}};
    };
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      const bool changed =
          turn::ChangedBeyondRuntimeScaffold(before->tree_table(), after->tree_table(), "claude", &paths);
      ms.push_back(Ms(Clock::now() - t0));
      if (changed) std::printf("  (the tables differ)\n");
    }
    std::printf("  changed beyond the Runtime's scaffold (nothing changed) %8.2f ms\n", Median(ms));
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
