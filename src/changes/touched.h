// What a plain-folder baseline knows a task touched, and the background
// walk of the whole tree that gives every file's start state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "changes/folder_watch.h"
#include "changes/limits.h"
#include "changes/preimage.h"
#include "changes/safe_fs.h"

namespace changes {

// Kind letters of touched paths and change candidates.
inline constexpr char kKindAdded = 'A';
inline constexpr char kKindDeleted = 'D';
inline constexpr char kKindModified = 'M';
inline constexpr char kKindRenamed = 'R';

struct TouchedFile {
  std::string rel;
  bool existed = false;  // a regular file when first noted
  FsEntry at0;           // size and mtime when first noted; zero when absent
  bool firstSeenLate = false;
  char lateKind = 0;  // first non-zero kind reported
};

class TouchedSet {
 public:
  TouchedSet(std::string dir, std::shared_ptr<PreimageStore> store);
  // Records a path: announced before its change (late false: its content
  // is snapshotted at once), or reported after it with a kind.
  void Note(std::string_view path, bool late, char kind);
  void NoteEarly(std::string_view path) { Note(path, false, 0); }
  void NoteLate(std::string_view path, char kind) { Note(path, true, kind); }
  std::map<std::string, TouchedFile> Snapshot();
  std::vector<std::string> WatchDirs();
  std::pair<int64_t, int64_t> Counts() const { return {nEarly_.load(), nLate_.load()}; }

 private:
  const std::string dir_;
  std::shared_ptr<PreimageStore> store_;
  std::mutex mu_;
  std::map<std::string, TouchedFile> m_;
  std::set<std::string> dirs_;
  std::atomic<int64_t> nEarly_{0}, nLate_{0};
};

using FileID = std::pair<uint64_t, uint64_t>;
struct FileIDHash {
  std::size_t operator()(const FileID& id) const {
    return std::hash<uint64_t>()(id.second * 0x9E3779B97F4A7C15ull ^ id.first);
  }
};
using EntryTable = std::map<std::string, FsEntry>;
// The path of each file identity (the first path in byte order for a file
// with several names).
using FileIDTable = std::unordered_map<FileID, std::string, FileIDHash>;

// True when a walk of `dur` is short enough to repeat on every tick.
bool WorthRewalking(std::chrono::nanoseconds dur, std::chrono::nanoseconds max);

class BgIndex {
 public:
  // Starts the walk on a thread of its own and returns at once. Destroying
  // the index stops a walk still running.
  // With `watcher`, every folder is watched before it is listed.
  static std::shared_ptr<BgIndex> Start(std::string dir, std::shared_ptr<PreimageStore> store, Limits limits,
                                        std::shared_ptr<FolderWatcher> watcher = nullptr);
  ~BgIndex();
  BgIndex(const BgIndex&) = delete;
  BgIndex& operator=(const BgIndex&) = delete;

  bool Ready() const { return done_.load(); }
  bool WorthRewalking();
  std::string Note();
  struct Tables {
    std::shared_ptr<const EntryTable> table;
  };
  std::optional<Tables> Snapshot();
  // The path of each file identity in the finished walk; made on first use
  // (only a tick that meets a new file needs it). Null before the walk has
  // finished.
  std::shared_ptr<const FileIDTable> ByID();
  // What the walk saw of each folder, handed over once (null afterwards, or
  // when the walk did not finish).
  std::unique_ptr<FolderTable> TakeFolders();
  struct Figures {
    int64_t files = 0, bytes = 0;
    std::chrono::nanoseconds dur{0};
  };
  Figures Counts();
  // Waits until the walk has ended (finished or given up). For tests and
  // benchmarks.
  void WaitEnded();

 private:
  BgIndex(Limits limits) : limits_(limits) {}
  void Run(const std::string& dir, std::shared_ptr<PreimageStore> store, FolderWatcher* watcher);

  const Limits limits_;
  std::atomic<bool> done_{false}, stop_{false}, ended_{false};
  std::mutex mu_;
  std::condition_variable endCv_;
  std::shared_ptr<const EntryTable> table_;
  std::shared_ptr<const FileIDTable> byID_;  // made by ByID
  std::unique_ptr<FolderTable> folders_;
  Figures fig_;
  std::string why_;
  std::thread thread_;
};

// The regular files directly in the given folders ("." is the workspace
// folder), without our bookkeeping and what the artifact rules exclude.
EntryTable ScopedScan(const std::string& dir, const std::vector<std::string>& dirs);

}  // namespace changes
