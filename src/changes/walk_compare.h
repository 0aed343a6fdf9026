// What the change tracking reads of the walks before and after a run, from
// their comparison (vocab::StampComparison) instead of from both tables:
// the same answers as MovedPaths, ScanChanges and NarrowByWalks give of the
// tables themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "changes/final_paths.h"
#include "changes/scan.h"
#include "vocab/stamp_compare.h"

namespace changes {

// MovedPaths(before, after).
std::vector<std::string> MovedPathsOf(const vocab::StampComparison& compared);

// ScanChanges(&before, &after).
ScannedChanges ScanChangesOf(const vocab::StampComparison& compared);

// The tracked paths that a walk's table does not hold, in the order of
// `tracked`: the part of NarrowByComparison that reads no comparison, so
// it can be found beside it as soon as the walk after the run has ended.
struct UnseenTracked {
  const StampTable* table = nullptr;  // the table they were found against
  std::vector<std::string> paths;
};
// `sorted`: `tracked` is in byte order (a table lookup per path otherwise).
UnseenTracked TrackedNotIn(const StampTable& table, const std::vector<std::string>& tracked, bool sorted);

// NarrowByWalks(before, after, tracked, dirty_at_start, unsure_since,
// max_paths). The comparison lists the stamps that may be unsure only from
// its RecentSince() on: an earlier `unsure_since` is answered from the
// tables themselves. `unseen`, when it was found against the comparison's
// table after the run, stands for the pass over `tracked`.
NarrowedPaths NarrowByComparison(const vocab::StampComparison& compared, const std::vector<std::string>& tracked,
                                 const std::set<std::string>& dirty_at_start, int64_t unsure_since,
                                 std::size_t max_paths, const UnseenTracked* unseen = nullptr);

}  // namespace changes
