// The task baseline of a folder outside git. It records nothing of the tree
// before the task starts; it learns what changed from the paths the task
// touched, from a background walk of the whole tree, and from snapshots
// taken before files change. Line counts come from comparing a snapshot (or
// nothing) with the current file.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "changes/folder_diff.h"
#include "changes/limits.h"
#include "changes/preimage.h"
#include "changes/safe_git.h"
#include "changes/touched.h"
#include "vocab/change_set.h"

namespace changes {

struct FsDelta {
  std::vector<vocab::FileChange> files;
  bool truncated = false;
  std::string note;
  std::string unavailable;  // why no delta can be computed
};

class FsBaseline {
 public:
  static std::shared_ptr<FsBaseline> New(const std::string& dir, const Limits& limits, const GitSetup& git,
                                         const PreimageOptions& store_opts = {});
  ~FsBaseline();

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  void NoteKind(std::string_view path, bool process_write, char kind);
  // Candidates of `actor_rel` come first. With `keep_actor` > 0 the caller
  // keeps only that many files and puts those of `actor_rel` with line
  // hunks first: once that many have hunks, the later ones of `actor_rel`
  // are passed over without a line diff (still counted towards
  // delta_max_files, and the delta is marked truncated).
  FsDelta Delta(const Ctx& ctx, const std::set<std::string>& actor_rel, int keep_actor = 0);
  // The next Delta reads every folder again whatever the folder watches
  // say, for what no notification reports (the round's final set).
  void ExamineAllNext() { examineAll_ = true; }
  std::string Stats();
  Preimage PreimageFor(const std::string& rel);
  std::vector<std::string> WatchDirs();
  void Close();

  std::shared_ptr<PreimageStore> store() const { return store_; }
  std::shared_ptr<BgIndex> index() const { return idx_; }
  // Null when folders are not watched.
  std::shared_ptr<FolderWatcher> watcher() const { return watcher_; }
  TouchedSet* touched() const { return touched_.get(); }

 private:
  FsBaseline() = default;
  struct Cand {
    std::string path;
    char kind = 0;
    std::string from;
    bool late = false;
  };
  void AtEntries(const std::string& rel, const std::map<std::string, TouchedFile>& touched,
                 const std::optional<BgIndex::Tables>& idx, FsEntry* start, FsEntry* cur);
  void FillMetaOnly(vocab::FileChange* f, char kind, const FsEntry& start, const FsEntry& cur);
  class Cands;
  class Lister;
  void AddTouched(const std::map<std::string, TouchedFile>& touched, Cands* cands);
  void AddRewalked(const BgIndex::Tables& idx, Cands* cands);
  FolderDiff::Found RewalkAgainst(const BgIndex::Tables& idx);
  std::string RenamedFrom(const WalkedFile& w, const FolderDiff::Found& found, const EntryTable& base,
                          std::shared_ptr<const FileIDTable>* byID);
  std::string IndexNote(bool worth);

  std::string dir_;
  Limits limits_;
  GitSetup git_;
  std::unique_ptr<TouchedSet> touched_;
  std::shared_ptr<BgIndex> idx_;
  std::shared_ptr<PreimageStore> store_;
  // The folders as the last walk saw them: a tick lists again only those
  // whose stamp moved (taken over from the index at the first tick).
  std::unique_ptr<FolderTable> folders_;
  // What differs from the baseline, folder by folder, as of the last tick.
  std::unique_ptr<FolderDiff> diff_;
  // Tells a tick which folders changed; stopped with the baseline.
  std::shared_ptr<FolderWatcher> watcher_;
  std::chrono::steady_clock::time_point lastFullCheck_{};
  std::atomic<bool> examineAll_{false};
  std::string why_;
  std::chrono::nanoseconds buildDur_{0};
};

// The delta of an absent baseline, and the summary of one.
FsDelta NoBaselineDelta();
inline constexpr std::string_view kNoBaselineStats = "fsBaseline: 无";

// "a；b" with empty parts left out.
std::string JoinNote(const std::string& a, const std::string& b);

}  // namespace changes
