// The baseline of one task round and the change set computed from it: which
// files the task changed, with line counts and a clipped hunk, told apart
// from what was already uncommitted at the start (external), from what
// someone else changed meanwhile (concurrent) and from files outside the
// workspace the Runtime wrote (outside). Inside a git work tree it holds the
// start commit, the files already dirty at the start and snapshots of them;
// in a plain folder it holds a plain-folder baseline.
//
// Use per round: TaskBaseline::New before the Runtime starts; NoteTouchedKind
// from the activity threads; every few seconds SetActorWrites then Changes
// (one thread at a time); Close when the round ends. A default-constructed
// TaskBaseline is absent: every call is harmless and Changes says that no
// baseline exists.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "changes/fs_baseline.h"
#include "changes/limits.h"
#include "changes/preimage.h"
#include "changes/safe_git.h"
#include "changes/scan.h"
#include "changes/status_paths.h"
#include "vocab/change_set.h"
#include "vocab/scope.h"
#include "vocab/stamp_compare.h"

namespace changes {

struct DiffOutcome;
class GitFactsMemory;

struct BaselineOptions {
  Limits limits;
  GitSetup git;
  PreimageOptions store;
  // The task's scope: files outside the workspace have their content shown
  // only inside the system trees the task declared. Without it, outside
  // files get names and line counts only.
  std::optional<vocab::Scope> scope;
  // Whether a path lies in a credential folder, whose files are never read
  // (listed by name only); the credential deny roots when empty.
  std::function<bool(const std::string& path)> credential_root;
  // Where the facts git gave the last baseline of a folder are kept for the
  // next one (GitFactsMemory); none: git is asked every time.
  std::shared_ptr<GitFactsMemory> git_facts;
  // The walk of the workspace taken beside the baseline (artifact rules),
  // waited for at most the given time; null when it is not there by then
  // or did not finish. With it, the status at the start names only the
  // paths the walk cannot vouch for (PathsForStatus).
  std::function<std::shared_ptr<const StartWalk>(std::chrono::milliseconds)> start_walk;
};

// The walks of the workspace around the run (artifact rules), for the
// final change set: the stamps before the run, and a wait for those after
// it (null when that walk failed or ran over its budget).
struct RunWalks {
  std::shared_ptr<const StampTable> before;
  std::function<std::shared_ptr<const StampTable>()> after;
  // What the walk after the run left out (TreeWalk's left_out); null
  // when not known.
  std::function<std::shared_ptr<const std::vector<std::string>>()> after_left_out;
  // The two walks held side by side once (null when there is none): read
  // instead of the tables where it holds `before` and the table `after`
  // gives.
  std::function<std::shared_ptr<const vocab::StampComparison>()> compared = nullptr;
};

inline constexpr std::string_view kNoTaskBaseline = "没有任务基线，算不出这条任务的改动";

class TaskBaseline {
 public:
  TaskBaseline() = default;
  static TaskBaseline New(const Ctx& ctx, const std::string& dir, std::optional<StampTable> start_stamps,
                          BaselineOptions opts = {});

  bool present() const { return s_ != nullptr; }
  bool IsGit() const;
  std::string Head() const;
  std::vector<std::string> PreDirty() const;  // byte order
  std::string Degraded() const;
  // The plain-folder part (null for git baselines and absent ones).
  FsBaseline* Fs() const;
  // "  · 实时 diff 基线：…" material: the plain-folder summary.
  std::string FsStats() const;

  void Close();
  void SetActorWrites(const std::vector<std::string>& paths, bool trusted);
  // The Runtime's reported writes (workspace-relative) as last set, and
  // whether that list was trusted as complete. Same thread as Changes.
  std::set<std::string> ActorRel() const;
  bool ActorOK() const;
  const std::string& Dir() const;
  GitSetup GitSetupUsed() const;
  // A path the Runtime touched: announced before the write (process_write,
  // kind 0), seen by the file watcher or reported by the tool journal after
  // it (kind 'A', 'D' or 'M').
  void NoteTouchedKind(std::string_view path, bool process_write, char kind);
  // The snapshots of every announced write of the path, oldest first.
  std::vector<Preimage> ProcessPreimages(std::string_view path);
  std::vector<std::string> WatchDirs();
  Preimage PreimageFor(std::string_view rel);
  bool SameAsBaseline(std::string_view rel);
  // The paths of `rels` that SameAsBaseline finds unchanged, with the ones
  // judged against the index looked up there together.
  std::set<std::string> SameAsBaselineOf(const std::vector<std::string>& rels);
  // Whether the file equals its staged blob; nullopt when unknown.
  std::optional<bool> SameAsIndex(std::string_view rel);
  // Stamps of the walk before the run taken at or after this time (ns since
  // the epoch) may not tell a later change: the final set asks git about
  // those files. A comparison of the walks that lists its young stamps
  // from this time on (vocab::StampComparison::Options) is read instead of
  // the two tables. The largest value when absent.
  int64_t UnsureSince() const;
  // With the walks around the run (the final set), git looks only at the
  // paths that the walks cannot vouch for, when that gives the same answer
  // as a look at the whole tree (see NarrowByWalks).
  vocab::ChangeSet Changes(const Ctx& ctx, const RunWalks* walks = nullptr);
  // The paths the last Changes limited git's look at tracked files to;
  // nullopt when git looked at the whole tree.
  std::optional<std::vector<std::string>> NarrowedTo() const;
  // The paths the status at the start named; nullopt when it looked at the
  // whole workspace.
  std::optional<std::vector<std::string>> StatusNarrowedTo() const;
  // The paths the last Changes listed untracked files in; nullopt when it
  // listed them in the whole workspace.
  std::optional<std::vector<std::string>> OthersNarrowedTo() const;
  // Whether the last Changes, and the status at the start, told the
  // untracked files from the walk and the ignore rules without git.
  bool UntrackedFromRules() const;
  bool StartFromRules() const;
  // The line diff (with its hunk) that the last Changes made of a file dirty
  // before the task against its start snapshot, while the file is `now` in
  // the state it was read in and the diff still holds: made by that call,
  // or settled before it. Null otherwise; valid until the next Changes.
  const DiffOutcome* SnapshotDiffOf(std::string_view rel, const FileState& now);
  // Files outside the workspace that the Runtime reported writing; raises
  // the set's outside figures and the running hunk total.
  std::vector<vocab::FileChange> OutsideChanges(const Ctx& ctx, vocab::ChangeSet* cs, int64_t* hunk_total);

  struct State;

 private:
  bool SameAsBaselineWith(const std::string& rel, const std::map<std::string, std::string>* index_names);
  std::optional<bool> SameAsIndexIn(const std::string& rel, const std::map<std::string, std::string>& index_names);
  std::shared_ptr<State> s_;
};

// Orders the files (attributed first, then text changes with a hunk, then
// by path), sums the lines and keeps the first `max_files`.
void OrderAndCap(vocab::ChangeSet* cs, int max_files = 40);

}  // namespace changes
