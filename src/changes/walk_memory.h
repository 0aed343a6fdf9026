// What the last walk of one tree saw, folder by folder, kept by a resident
// agent so that the next walk of the same tree under the same rules does not
// list again the folders whose names did not change. Each folder is watched
// (FolderWatcher) before it is listed; a folder its watch vouches for (the
// same epoch, no change among its entries, the same folder at its path) is
// not listed again: its names, the rules' verdicts on them and what was left
// out come from here. Each of its files is watched on its own as well
// (its inode, where the system can), armed before its state is read: a
// file whose watch reported nothing since keeps its remembered state
// without being examined, whichever of its names was written through (one
// outside the tree too). Every other file is examined: those without a
// watch (the limit reached, no such watches here), those of a folder in
// which a file was written or touched, those reported on. Only when every
// file's state is the one remembered is the folder's prepared result used
// again as it was. A walk that starts a new epoch of the watches (the
// first through the memory, or the first after a loss of events) arms no
// file watches: ten thousand of them would hold up the walk for a tenth of
// a second. They are armed afterwards (ArmWaitingFiles), on a thread of the
// memory's own that yields to everything else, each one armed and then its
// file's state read again: only a file whose state is still the one
// remembered is vouched for by its watch from then on; until then, and for
// every other, the walks examine the file. A walk through a memory gives
// what a walk without one gives, with one gap: a write through a shared writable mapping that stays
// open across walks is reported only when the mapping and its descriptors
// are gone (for a Runtime, once its processes ended), and until then the
// remembered state stays. A walk that examines every file sees such a write
// only sometimes too: the system moves the modification time only at the
// first write to a clean page.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include "changes/folder_watch.h"
#include "vocab/file_stamps.h"

namespace changes {

class WalkMemory {
 public:
  // `make` and `max_watches` as for FolderWatcher::Start (tests hand in
  // their own notifications). Where the system has no folder notifications
  // every walk lists every folder. `arm_later`: the file watches a walk
  // left unarmed are armed on a thread of the memory's own (false: only
  // when ArmWaitingFiles is called).
  explicit WalkMemory(FolderWatcher::MakeFn make = nullptr, int64_t max_watches = 0, bool arm_later = true);
  ~WalkMemory();
  WalkMemory(const WalkMemory&) = delete;
  WalkMemory& operator=(const WalkMemory&) = delete;

  // What the last walk through this memory did.
  struct Figures {
    int64_t walks = 0;     // walks that used the memory
    int64_t folders = 0;   // folders the last walk reached
    int64_t files = 0;     // files it reported
    int64_t listed = 0;    // of those, listed (the rest came from the memory)
    int64_t reused = 0;    // of those from the memory, whose prepared result was used again
    int64_t examined = 0;  // files whose state was read (the rest were vouched for by their watches)
    int64_t forgotten = 0;  // times everything was dropped (another tree, other rules, the root replaced)
    int64_t armed_later = 0;  // file watches armed afterwards (ArmWaitingFiles), in all
    bool busy = false;     // the last walk found the memory in use by another and walked without it
  };
  Figures Last() const;

  // Drops everything remembered; the next walk lists every folder.
  void Forget();

  // Arms the file watches the walks left unarmed, each before its file's
  // state is read again; a file's watch is kept only when that state is the
  // one remembered (and the memory still remembers it). Returns once every
  // waiting file had its chance, or when the memory goes. Yields to the
  // walks: a walk that comes meanwhile goes first and, while any file
  // waits, asks for another round. Safe from any thread; the memory's own
  // thread calls it after such a walk.
  void ArmWaitingFiles();

  const std::shared_ptr<FolderWatcher>& watcher() const { return watcher_; }

  // A table of an earlier walk its holder is done with: its entries serve
  // the tables of later walks instead of being freed now and allocated
  // again then, and a walk that gives exactly what it holds takes it as it
  // is. Kept up to what two walks use. Safe from any thread.
  void Recycle(vocab::StampTable&& table);
  // The tables kept for their entries (the walk takes them, and hands back
  // what it did not use).
  std::vector<vocab::StampTable> TakeSpare();

  // The walk's side (TreeWalk): the folders as remembered.
  struct State;

 private:
  friend class TreeWalk;
  // A walk left files unarmed: the memory's thread arms them.
  void ArmLater();
  std::shared_ptr<FolderWatcher> watcher_;
  std::mutex walking_;  // held by the one walk that uses the memory
  // Set while a walk holds `walking_`: another walk that finds it held then
  // goes without the memory. Whoever else holds it (ArmWaitingFiles,
  // Forget) holds it for moments, and a walk waits for them.
  std::atomic<bool> walkHolds_{false};
  uint64_t generation_ = 0;  // under walking_: walks and Forget so far
  std::mutex armMu_;  // one ArmWaitingFiles at a time
  const bool armLater_;
  std::mutex armerMu_;
  std::condition_variable armerCv_;
  bool armWanted_ = false, stopping_ = false;  // under armerMu_
  std::atomic<bool> gone_{false};
  std::thread armer_;
  mutable std::mutex figuresMu_;
  Figures figures_;
  std::unique_ptr<State> s_;
  std::mutex spareMu_;
  std::vector<vocab::StampTable> spare_;
  std::size_t spareEntries_ = 0;
};

// One memory per workspace folder, for as long as the agent runs. Only the
// most recently used few are kept: each holds folder watches, which are a
// limited resource of the user's.
class WalkMemories {
 public:
  explicit WalkMemories(std::size_t keep = 8) : keep_(keep) {}
  std::shared_ptr<WalkMemory> For(const std::string& dir);

 private:
  std::mutex mu_;
  std::size_t keep_;
  uint64_t tick_ = 0;
  struct Slot {
    std::shared_ptr<WalkMemory> memory;
    uint64_t used = 0;
  };
  std::unordered_map<std::string, Slot> by_dir_;
};

}  // namespace changes
