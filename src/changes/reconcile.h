// After the last change set of a round: the check of the set against the
// disk (files written during the task that the list lacks), and the merge
// of changed files the directory comparison saw but the set misses (build
// outputs git ignores, mostly), each with its own line counts.
#pragma once

#include <string>
#include <vector>

#include "changes/scan.h"
#include "changes/task_baseline.h"
#include "vocab/change_set.h"

namespace changes {

// "" when the set agrees with the disk or nothing can be judged.
std::string ReconcileTaskDiff(const Ctx& ctx, TaskBaseline& base, const StampTable* before, const StampTable* after,
                              const vocab::ChangeSet& cs);
// The paths of either table whose stamp differs in the other or is missing
// there, in path order.
std::vector<std::string> MovedPaths(const StampTable& before, const StampTable& after);
// ReconcileTaskDiff with the moved paths of the two tables already in hand.
std::string ReconcileMoved(const Ctx& ctx, TaskBaseline& base, const std::vector<std::string>& moved,
                           const vocab::ChangeSet& cs);
std::string ReconcileTouched(TaskBaseline& base, const vocab::ChangeSet& cs);
// The note over the missing paths (sorted here), ten named at most.
std::string ReconciliationNote(std::vector<std::string> missing);
// The paths git does not ignore, in their order.
std::vector<std::string> DropGitIgnored(const Ctx& ctx, const GitSetup& setup, const std::string& dir,
                                        const std::vector<std::string>& paths);
// A set without line diffs (unavailable): the folder comparison is its
// list. Adds the files the walks saw come or change (`scanned`) and the
// paths of `moved` that `after` lacks (gone), each the set does not list
// yet; at most the set's cap. Returns how many were added.
int ListFolderComparison(vocab::ChangeSet* cs, const std::vector<vocab::FileChange>& scanned,
                         const std::vector<std::string>& moved, const StampTable& after);
// Adds the scanned files the set lacks; returns how many.
int MergeScannedArtifacts(vocab::ChangeSet* cs, const std::vector<vocab::FileChange>& scanned, const std::string& dir,
                          TaskBaseline* base);
void FillScannedHunk(vocab::FileChange* f, const std::string& dir, TaskBaseline* base);

}  // namespace changes
