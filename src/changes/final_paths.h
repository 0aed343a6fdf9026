// Which paths the final change set of a git baseline has to ask git about,
// when the walks of the workspace before and after the run can tell. Git
// compares every file the index holds with its stamp; the walks already
// did the same for every file they cover, so git need look only at what
// moved in them, at what they do not cover, and at what was dirty at the
// start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "changes/safe_fs.h"
#include "changes/scan.h"

namespace changes {

// Where HEAD stands in a git folder, as its files say: HEAD itself, the
// reference it names, the packed references and HEAD's log. A commit, a
// reset, a switch of branch or a new packing of references changes one.
struct HeadMarks {
  std::vector<FileState> files;
};
HeadMarks HeadMarksOf(const std::string& git_dir);
bool SameHeadMarks(const HeadMarks& a, const HeadMarks& b);

struct NarrowedPaths {
  bool ok = false;                 // false: only a look at the whole tree can tell
  std::vector<std::string> paths;  // byte order
};

// The paths of the workspace whose state git may now see differently from
// the start: those the two walks (artifact rules) found added, removed or
// changed (size, modification time or inode change time), those whose
// stamps were taken too soon after their last change to tell a later one
// (`unsure_since`, ns since the epoch: a stamp at or after it is unsure),
// the tracked files neither walk saw (left out by the walk's rules, links,
// submodules), and the files dirty at the start. Not ok when a stamp lacks
// its change time or more than `max_paths` paths would be named.
NarrowedPaths NarrowByWalks(const StampTable& before, const StampTable& after,
                            const std::vector<std::string>& tracked, const std::set<std::string>& dirty_at_start,
                            int64_t unsure_since, std::size_t max_paths);

}  // namespace changes
