// Notifications of changes among the entries of watched folders, so that a
// caller that keeps a listing of a tree reads again only the folders that
// changed. A watch covers one folder's own entries (names added, removed or
// renamed, and writes to or attribute changes of the files in it), not the
// folders below it. Where the system has no such notifications, Start says
// so and the caller reads everything.
//
// A second kind of watch covers one file (its inode, on POSIX systems):
// writes and attribute changes made through any of its names, also names
// outside every watched folder, a new name given to it anywhere (its link
// count changes), and the end of a writable open, which for a shared
// writable mapping comes once the last of its descriptors and mappings is
// gone. Writes through such a mapping raise nothing while it lives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

struct DirWatchEvent {
  enum Kind : uint8_t {
    kEntries,        // an entry of the folder was added, removed or renamed (or the folder itself changed)
    kFiles,          // a file in the folder was written, touched or closed after writing: its names stand
    kFolderMoved,    // a folder entry was renamed into or out of it
    kGone,           // the folder itself was removed; its watch ends
    kMoved,          // the folder itself was renamed or moved; paths no longer hold
    kLost,           // events were dropped (queue overflow, unmount): nothing can be vouched for
    kFile,           // a watched file was written, touched, linked, closed after writing, moved or removed,
                     // or its watch ended; `id` is the file's watch
  };
  int id = -1;  // the watch (-1 for kLost)
  Kind kind = kEntries;
};

// The folder to watch: open (a descriptor, on POSIX systems), so that the
// watch lands on the folder that is about to be read whatever its path has
// become; or named by its absolute path (Windows, where the watch opens the
// folder itself).
struct DirRef {
  int fd = -1;
  std::string path;
  static DirRef Open(int fd) { return DirRef{fd, {}}; }
  static DirRef Named(std::string path) { return DirRef{-1, std::move(path)}; }
};

class DirWatch {
 public:
  struct Options {
    // Most watches this object holds; 0: half of the system's per-user
    // limit (the other half is left to the user's other programs), or 4096
    // where the system sets none.
    int64_t max_watches = 0;
  };
  // Error kind "not_available" where the system has no folder
  // notifications (or they cannot be set up now).
  static base::Result<std::unique_ptr<DirWatch>> Start(Options opts);
  virtual ~DirWatch() = default;

  // Watches the folder. The same folder added twice gives the same id.
  // Error kinds: "watch_limit" (this object's limit or the system's
  // reached), "not_watchable" (a file system whose changes may not all be
  // reported, such as a network share), "invalid" (a reference this system
  // cannot use: POSIX systems need the descriptor, Windows the path).
  virtual base::Result<int> Add(const DirRef& dir) = 0;
  // Watches the file `name` of the folder `dir` (the entry itself: a link
  // at that name is not followed). The same file added twice, under one
  // name or two, gives the same id; ids of files and folders never meet.
  // File watches count against the same limit as folders; error kinds as
  // for Add, and "not_available" where the system has no watches of single
  // files (the default here, and Windows). Safe from several threads at
  // once, also beside the other calls.
  virtual base::Result<int> AddFile(const DirRef& dir, const char* name) {
    (void)dir;
    (void)name;
    return base::Error::New("watches of single files are not available here", "not_available");
  }
  // The events queued since the last call, in order, without waiting.
  virtual std::vector<DirWatchEvent> Drain() = 0;
  virtual int64_t watches() const = 0;
  virtual int64_t limit() const = 0;
};

// The system's limit of watches per user; 0 when unknown.
int64_t SystemDirWatchLimit();

}  // namespace platform
