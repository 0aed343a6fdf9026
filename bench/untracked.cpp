// Which files of a git project are untracked and not ignored, told
// in-process from a walk the turn has already taken, the index and git's
// ignore rules (UntrackedByRules), beside the reference: `git ls-files
// --others --exclude-standard -z` on the same tree. The project holds
// folders of 100 files (10,000 by default), committed, with a .gitignore at
// the top and in every tenth folder, a few new files and a few ignored ones.
// The same before a turn's run: the status at the start, answered from
// the walk (which paths the index cannot vouch for, then the untracked ones
// among them) beside `git status --porcelain=v2 -z --untracked-files=all`.
// Medians of N runs.
// Usage: vt_bench_untracked [files (10000)] [runs (21)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "changes/git_index.h"
#include "changes/ignore_rules.h"
#include "changes/scan.h"
#include "changes/status_paths.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
  std::string tmpl = (fs::temp_directory_path() / "vt-bench-untracked-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string root = tmpl + "/proj";
  for (int i = 0; i < files; ++i) {
    const fs::path dir = fs::path(root) / ("pkg" + std::to_string(i / 100));
    if (i % 100 == 0) {
      fs::create_directories(dir);
      if ((i / 100) % 10 == 0) std::ofstream(dir / ".gitignore") << "*.tmp\n!keep.tmp\n/local/\n";
    }
    std::ofstream(dir / ("file" + std::to_string(i) + ".txt")) << "line " << i << "\n";
  }
  std::ofstream(root + "/.gitignore") << "# build output\n*.log\nbuild/\n**/cache/*.bin\n";
  const std::string git = "git -C '" + root + "' -c user.name=bench -c user.email=bench@example.invalid ";
  if (!Sh(git + "init -q && " + git + "add -A && " + git + "commit -qm first")) return 1;
  // What a few turns leave: new files, and some the rules ignore.
  for (int i = 0; i < 5; ++i) {
    std::ofstream(root + "/pkg" + std::to_string(i) + "/new" + std::to_string(i) + ".txt") << "new\n";
    std::ofstream(root + "/pkg" + std::to_string(i) + "/run.log") << "log\n";
  }
  fs::create_directories(root + "/build");
  std::ofstream(root + "/build/out.bin") << "x";
  fs::create_directories(root + "/pkg0/local");
  std::ofstream(root + "/pkg0/local/x.txt") << "x";
  std::ofstream(root + "/pkg0/keep.tmp") << "x";
  std::ofstream(root + "/pkg0/drop.tmp") << "x";

  double load[3] = {0, 0, 0};
  (void)::getloadavg(load, 3);
  std::printf("untracked files of a committed project of %d files, medians of %d runs (load average %.2f):\n", files,
              runs, load[0]);

  auto walk = changes::ScanDirBoth(root);
  if (!walk.ok()) return 1;
  std::vector<double> own, ownWithIndex, gitMs, startOwn, startGit, rulesMs, pathsMs, untrackedMs;
  bool startAnswered = true;
  std::size_t ownCount = 0, gitCount = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    std::optional<changes::ReadIndex> index = changes::ReadGitIndex(root + "/.git/index");
    const auto t1 = Clock::now();
    if (!index) return 1;
    std::unique_ptr<changes::IgnoreRules> rules =
        changes::IgnoreRules::Load({root, root + "/.git", platform::Environ()});
    if (!rules) {
      std::printf("  the ignore rules could not be read here\n");
      return 1;
    }
    changes::UntrackedInput in;
    in.index = &index->index;
    in.dir = root;
    in.files = &walk->artifacts;
    in.left_out = &walk->left_out;
    in.rules = rules.get();
    changes::UntrackedAnswer a = changes::UntrackedByRules(in);
    const auto t2 = Clock::now();
    if (!a.ok) {
      std::printf("  no answer: %s\n", a.why.c_str());
      return 1;
    }
    ownCount = a.paths.size();
    own.push_back(Ms(t2 - t1));
    ownWithIndex.push_back(Ms(t2 - t0));

    platform::ProcessSpec ps;
    ps.program = "git";
    ps.args = {"ls-files", "--others", "--exclude-standard", "-z"};
    ps.dir = root;
    const auto g0 = Clock::now();
    auto r = platform::RunAndCapture(ps);
    gitMs.push_back(Ms(Clock::now() - g0));
    if (!r.ok()) return 1;
    gitCount = static_cast<std::size_t>(std::count(r->out.begin(), r->out.end(), '\0'));

    // Before the run: every file the index holds is held against the walk
    // first (the project was committed seconds ago: no settling time).
    changes::StartWalk start;
    start.files = std::make_shared<const changes::StampTable>(walk->artifacts);
    start.left_out = walk->left_out;
    start.started_at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const std::vector<std::string> staged;
    const auto s0 = Clock::now();
    std::unique_ptr<changes::IgnoreRules> startRules =
        changes::IgnoreRules::Load({root, root + "/.git", platform::Environ()});
    changes::StatusPathsInput sp;
    sp.index = &*index;
    sp.walk = &start;
    sp.staged = &staged;
    sp.settle_ns = 0;
    const auto s1 = Clock::now();
    changes::StatusPaths paths = changes::PathsForStatus(sp);
    const auto s2 = Clock::now();
    in.rules = startRules.get();
    changes::UntrackedAnswer b = startRules ? changes::UntrackedByRules(in) : changes::UntrackedAnswer{};
    const auto s3 = Clock::now();
    startOwn.push_back(Ms(s3 - s0));
    rulesMs.push_back(Ms(s1 - s0));
    pathsMs.push_back(Ms(s2 - s1));
    untrackedMs.push_back(Ms(s3 - s2));
    startAnswered = startAnswered && startRules && paths.ok && paths.untracked_only && b.ok;
    ps.args = {"status", "--porcelain=v2", "-z", "--untracked-files=all", "--no-renames"};
    const auto q0 = Clock::now();
    auto st = platform::RunAndCapture(ps);
    startGit.push_back(Ms(Clock::now() - q0));
    if (!st.ok()) return 1;
  }
  std::printf("  own answer (rules read, walk and index at hand) %8.2f ms  %zu files\n", Median(own), ownCount);
  std::printf("  own answer with the index read                 %8.2f ms\n", Median(ownWithIndex));
  std::printf("  reference: git ls-files --others --exclude-standard %8.2f ms  %zu files (a process start included)\n",
              Median(gitMs), gitCount);
  std::printf("  before the run: own status (index against the walk, then the rules) %8.2f ms%s\n", Median(startOwn),
              startAnswered ? "" : "  (not answered: git would be asked)");
  std::printf("    of which: the rules read %.2f ms, the index against the walk %.2f ms, the untracked ones %.2f ms\n",
              Median(rulesMs), Median(pathsMs), Median(untrackedMs));
  std::printf("  reference: git status --porcelain=v2 --untracked-files=all     %8.2f ms\n", Median(startGit));
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
