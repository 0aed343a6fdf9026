// What a turn's change set lists beyond the files the walks and git see:
// what the walks leave out by their rules (entries that are no regular
// file: symbolic links, pipes, sockets, devices; dependency and build
// folders; files such as .envrc), and the workspace's own bookkeeping
// folder (.marrowbay, the project memory), which they skip. A Runtime can
// plant either; each new or changed one is listed with its kind, a link's
// target as text (never followed), and its size.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vocab/change_set.h"
#include "vocab/stamp_compare.h"

namespace changes {

// One entry as it stood: its kind ("" for a regular file), size, change
// time and, for a link, its target.
struct EntryMark {
  std::string kind;
  int64_t size = 0;
  int64_t ctime = 0;  // ns since the epoch
  std::string target;
  bool operator==(const EntryMark&) const = default;
};
using EntryMarks = std::map<std::string, EntryMark>;  // workspace-relative path

// Now on the clock the system stamps inode changes with: a change made
// after this reading is never stamped earlier.
int64_t CoarseClockNanos();

// The entry at `workspace`/`rel`, not followed; nullopt when there is none.
std::optional<EntryMark> MarkOf(const std::string& workspace, const std::string& rel);

// Every entry under the workspace's bookkeeping folder (bounded).
EntryMarks BookkeepingMarks(const std::string& workspace);

// Adds to `cs` the entries among `after_left_out` (the walk's left-out
// paths after the run, which its rules skip: dependencies, build output,
// files like .envrc, links, pipes, sockets) that are new (not in
// `before_left_out`) or changed since `since` (ns, the clock of inode
// changes): a new folder once as a whole, in a folder that was there each
// entry changed (bounded: past the bound the folder stands for the rest and
// the set is marked truncated); and the changes under the bookkeeping
// folder against `bookkeeping_before`. A path the set lists already gets
// its kind and target; one that was a file the walk before the run saw
// (`before_files`, its table) is told as that file replaced by such an
// entry. A set without line diffs (unavailable) lists them all the same.
void AddOddEntries(const std::string& workspace, const std::vector<std::string>* before_left_out,
                   const std::vector<std::string>* after_left_out, int64_t since,
                   const EntryMarks& bookkeeping_before, vocab::ChangeSet& cs,
                   const vocab::StampTable* before_files = nullptr);

// Of the paths given, those whose file holds the bytes it held when the
// task's baseline was taken.
using SameAsStartFn = std::function<std::set<std::string>(const std::vector<std::string>& paths)>;

// Adds to `cs` the files that the walks before and after the run (`walks`)
// saw come or change (size, modification time or mode) and that it does
// not list: in a git work tree, the files git ignores, which a Runtime can
// plant like any other. A file that was there and that `same_as_start`
// finds holding its old bytes (rewritten with its own content) is no change
// and is left out.
void AddWalkedChanges(const vocab::StampComparison& walks, vocab::ChangeSet& cs,
                      const SameAsStartFn& same_as_start = {});

}  // namespace changes
