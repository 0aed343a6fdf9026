// What a turn's change set lists beyond the files the walks and git see:
// entries that are no regular file (symbolic links, pipes, sockets,
// devices), which the walks leave out, and the workspace's own bookkeeping
// folder (.marrowbay, the project memory), which they skip. A Runtime can
// plant either; each new or changed one is listed with its kind, a link's
// target as text (never followed), and its size.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vocab/change_set.h"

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
// paths after the run) that are no folder or regular file and are new
// (not in `before_left_out`) or changed since `since` (ns, the clock of
// inode changes); and the changes under the bookkeeping folder against
// `bookkeeping_before`. A path the set lists already gets its kind and
// target.
void AddOddEntries(const std::string& workspace, const std::vector<std::string>* before_left_out,
                   const std::vector<std::string>* after_left_out, int64_t since,
                   const EntryMarks& bookkeeping_before, vocab::ChangeSet& cs);

}  // namespace changes
