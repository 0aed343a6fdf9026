// Which folders of a workspace changed since a tick last looked, from the
// system's folder notifications. A folder is vouched for once it is watched
// before it is read: from then on any change among its entries marks it
// dirty. Anything that breaks the link between watches and paths (lost
// events, a folder renamed or moved, the root moved) starts a new epoch, in
// which no earlier watch vouches for anything until its folder is read
// again.
//
// Single files can be watched as well (ArmFile), where the system can: a
// file watched before its state is read, on whose watch nothing was
// reported since, still has that state, whichever of its names was used.
// One gap stays: a write through a shared writable mapping is reported
// only once the mapping and every descriptor of that open are gone (for a
// Runtime's processes, once they have ended).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/dir_list.h"
#include "platform/dir_watch.h"

namespace changes {

class FolderWatcher {
 public:
  // `max_watches` 0: the platform's default share of the system's limit.
  // The watcher is not running (every call harmless, nothing vouched for)
  // where the system has no folder notifications.
  // `make` replaces the system's notifications (tests).
  using MakeFn = std::function<base::Result<std::unique_ptr<platform::DirWatch>>(int64_t max_watches)>;
  static std::shared_ptr<FolderWatcher> Start(int64_t max_watches = 0, MakeFn make = nullptr);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Call with the folder at `rel` open, before its entries are read. The
  // epoch that vouches for the folder from now on; 0 when it is not watched
  // (the watch limit reached, a file system that does not report every
  // change, the watcher stopped). Safe from several threads at once.
  uint64_t Arm(const platform::OpenDir& dir, const std::string& rel);

  // Call with the folder open, before the state of its file `name` is
  // read, once the folder was armed in `epoch`. The file's watch, whose
  // events Collect reports from now on; -1 when it has none (another
  // epoch, the limit reached, no watches of single files here).
  int ArmFile(const platform::OpenDir& dir, const char* name, uint64_t epoch);

  struct Changes {
    uint64_t epoch = 0;  // 0: nothing is vouched for
    // Folders with any change: among their entries, or to a file in them
    // (written, touched, closed after writing).
    std::unordered_set<std::string> dirty;
    // Of those, the folders whose entries changed (names added, removed,
    // renamed): the rest only need their files looked at again.
    std::unordered_set<std::string> relist;
    // File watches (ArmFile) on which something was reported.
    std::unordered_set<int> files;
  };
  // What changed since the last call; a new epoch when the watches no longer
  // tell which paths changed.
  Changes Collect();

  // Drops every watch and starts a new epoch, as after a loss of events
  // (for a caller that now watches another tree). Nothing when stopped.
  void Reset();
  // Drops every watch; the watcher vouches for nothing afterwards.
  void Stop();
  bool running() const;

  struct Figures {
    int64_t watches = 0, limit = 0;  // folders and files
    int64_t refused = 0;  // folders that could not be watched
    int64_t file_watches = 0;  // files watched in this epoch
    int64_t files_refused = 0;  // files that could not be watched (each time asked)
    int64_t resets = 0;   // epochs started again
    std::string why_off;  // why the watcher is not running
  };
  Figures Counts() const;

 private:
  FolderWatcher() = default;
  void RestartLocked();

  mutable std::mutex mu_;
  int64_t max_ = 0;
  MakeFn make_;
  std::shared_ptr<platform::DirWatch> w_;  // shared with the files being armed meanwhile
  uint64_t epoch_ = 0, lastEpoch_ = 0;
  std::unordered_map<int, std::string> relOf_;
  std::unordered_map<std::string, int> idOf_;
  std::unordered_set<std::string> dirty_, relist_;
  std::unordered_set<int> fileIds_;     // this epoch's file watches
  std::unordered_set<int> fileEvents_;  // those reported on since the last Collect
  bool full_ = false;  // the limit was reached in this epoch
  bool filesFull_ = false;  // the limit for files was reached in this epoch
  bool filesOff_ = false;   // no watches of single files here
  int64_t refused_ = 0, resets_ = 0, filesRefused_ = 0;
  std::string whyOff_;
};

}  // namespace changes
