// The time and size limits of task baselines and change sets, in one place
// so that tests can shorten them.
#pragma once

#include <chrono>
#include <cstdint>

namespace changes {

struct Limits {
  // Plain folders: a live-diff tick walks the whole tree again only when
  // the background index walk took at most this long.
  std::chrono::nanoseconds rewalk_max = std::chrono::milliseconds(2500);
  // A tick lists again only the folders whose stamp moved since the last
  // walk, and those whose stamp was this close to the moment they were
  // listed (file times come from a coarse clock).
  std::chrono::nanoseconds folder_racy = std::chrono::seconds(2);
  // Folders are watched from the start of the baseline, so a tick reads
  // again only those that changed: at most this many watches (0: half the
  // system's per-user limit; negative: no watching, every tick examines
  // every folder). Folders past the limit are examined on every tick.
  int64_t folder_watches = 0;
  // Every this long a tick examines every folder all the same, for changes
  // no notification reports (writes through a shared memory map, a file
  // written through a name outside the workspace).
  std::chrono::nanoseconds watch_recheck = std::chrono::seconds(60);
  // The background index walk is given up after this long.
  std::chrono::nanoseconds index_limit = std::chrono::seconds(90);
  // Plain-folder delta: all git runs of one call, and the moment after
  // which no further line diff starts.
  std::chrono::nanoseconds delta_git = std::chrono::seconds(60);
  std::chrono::nanoseconds delta_diff_start = std::chrono::seconds(15);
  int delta_max_files = 160;
  // Git baselines: the listing at the start, one change computation, and
  // the comparison of one file with its staged blob.
  std::chrono::nanoseconds git_baseline = std::chrono::seconds(30);
  std::chrono::nanoseconds git_changes = std::chrono::seconds(20);
  std::chrono::nanoseconds same_as_index = std::chrono::seconds(5);
  // How long the status at the start waits for the walk beside it before
  // it looks at the whole tree instead. Waiting does not pay on a tree of
  // 10,000 files: the walk then the limited status take longer than the
  // whole status beside the walk (process start and index read dominate),
  // so the limited form is taken only when the walk is there already.
  std::chrono::milliseconds start_walk_wait = std::chrono::milliseconds(0);
  // When git's ignore rules can be read here and nothing the index holds
  // needs a look, the walk alone answers the status at the start (no git
  // process at all): then it is waited for this long before the whole
  // status runs after all.
  std::chrono::milliseconds start_walk_wait_by_rules = std::chrono::milliseconds(100);
  // Whether the final set lists untracked files only where the walk after
  // the run cannot vouch for them, after that walk; off: the whole
  // workspace at once, beside the walk, which ends sooner for the same
  // reason.
  bool untracked_by_walk = false;
  // Whether the final set answers "which files are untracked" itself, from
  // the walk after the run, the index copy and git's ignore rules, when all
  // of them can be read exactly (UntrackedByRules); git lists them only
  // when they cannot (as untracked_by_walk says).
  bool untracked_by_rules = true;
  // Hunks stop once this many bytes were collected.
  int64_t hunk_budget = 120000;
  // Files listed in a change set, and outside files listed.
  int max_files = 40;
  // Snapshot budgets of the git and the plain-folder baselines.
  int64_t git_store_budget = 64ll << 20;
  int64_t fs_store_budget = 128ll << 20;
};

}  // namespace changes
