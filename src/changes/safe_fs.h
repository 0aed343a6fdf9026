// File access for change tracking. Files inside a workspace are opened
// beneath the workspace folder without following any symbolic link, so a
// link planted by a Runtime never leads a read out of the workspace; only
// regular files are read, and opening never blocks on a FIFO.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"
#include "changes/exclude.h"
#include "platform/os.h"

namespace changes {

class FolderWatcher;

using Fd = platform::Fd;

// The state of one file at one moment. Two entries have the same stamp when
// size and modification time agree; the identity is not compared.
struct FsEntry {
  int64_t Size = 0;
  int64_t MTime = 0;  // nanoseconds since the Unix epoch
  int64_t CTime = 0;  // inode change time, nanoseconds since the Unix epoch (0: unknown)
  uint64_t Dev = 0, Ino = 0;
  uint32_t Mode = 0;  // type and permission bits (0: unknown)
  bool HasID = false;
  bool SameStamp(const FsEntry& o) const { return Size == o.Size && MTime == o.MTime; }
};

struct FileState {
  bool exists = false;  // the path could be examined
  bool regular = false;
  bool dir = false;
  FsEntry entry;  // for a regular file
};

// A workspace-relative path in "/" form, with empty and "." parts dropped;
// false for an empty or absolute path or one with a ".." part. On Windows
// "\" separates too; elsewhere it is a character of a name.
bool CleanRel(std::string_view rel, std::string* out, platform::Os os = platform::HostOs());

// Opens `rel` below `root` for reading: every folder on the way and the file
// itself must not be a symbolic link, and the file must be a regular file.
// An error (with the system's errno) otherwise.
base::Result<Fd> OpenBeneath(const std::string& root, std::string_view rel);
// Opens the folder `rel` (clean, "/" form) below the open folder `root_fd`
// for listing, following no link on the way; -1 (errno set) otherwise.
int OpenFolderBelow(int root_fd, const std::string& rel);
// The state of `rel` below `root` without following links (a link is
// neither regular nor a folder); `exists` false when it cannot be examined.
FileState StateBeneath(const std::string& root, std::string_view rel);
// Opens an absolute path for reading: a regular file, the last part not a
// link (our own snapshot files, or a path whose links were resolved).
base::Result<Fd> OpenRegular(const std::string& path);
FileState StateOf(const std::string& path);  // lstat-like
FileState StateOfFd(int fd);

// Hash of the whole content, streamed.
base::Result<std::string> Sha256Fd(int fd);
// Lines ("\n" count, plus one when the last byte is not "\n"), streamed;
// binary (and 0 lines) when one of the first 8000 bytes is zero.
struct LineCount {
  int64_t lines = 0;
  bool binary = false;
  bool ok = false;
};
LineCount CountLinesFd(int fd);
// One read of at most 8000 bytes holds a zero byte.
bool LooksBinaryFd(int fd);
// Both contents are byte for byte the same.
bool SameContentFd(int a, int b);

// Walks `root` depth first, names within a folder in byte order, without
// following links. Unreadable entries are skipped, folders that `excludes`
// matches are not entered, and only regular files that it does not match
// reach the callback (with `skip_not_user_content`, also not our bookkeeping
// or version-control internals). The callback returns false to stop.
// False when the root itself cannot be listed.
struct WalkFile {
  std::string_view rel;
  const std::string& abs;
  FsEntry entry;
};
bool FsWalk(const std::string& root, const ExcludeSet* excludes, bool skip_not_user_content,
            const std::function<bool(const WalkFile&)>& fn);

// The same files as FsWalk, with up to `threads` threads listing folders
// side by side. `fn` gets the files of one folder at a time (in name order;
// the folders in no particular order), never two calls at once; it returns
// false to stop the walk. False when the root itself cannot be listed.
struct WalkedFile {
  std::string rel;
  FsEntry entry;
};

// What a walk saw of each folder, so that a later pass can list again only
// the folders whose names may have changed. A folder's stamp (identity,
// modification and change time) moves whenever an entry is added to it,
// removed from it or renamed in it; a folder whose stamp was too close to
// the moment it was listed is marked racy and listed again next time.
struct FolderStamp {
  uint64_t dev = 0, ino = 0;
  int64_t mtime = 0, ctime = 0;  // nanoseconds since the Unix epoch
  bool operator==(const FolderStamp&) const = default;
};
struct FolderFile {
  std::string name;
  FsEntry entry;
  bool excluded = false;  // a regular file the rules left out (size can change that)
  bool linked = false;    // more than one name: a write through another name is not seen in this folder
};
struct FolderEntry {
  FolderStamp stamp;
  bool racy = false;
  uint64_t watch = 0;  // the watcher epoch that vouches for it (0: none)
  std::vector<FolderFile> files;  // the regular files in it, by name
  std::vector<std::string> dirs;  // the folders the walk entered, by name
};
// By path below the root ("" for the root itself).
using FolderTable = std::unordered_map<std::string, FolderEntry>;

// How close to the moment a folder is listed its own times may be before its
// stamp is not trusted (racy).
inline constexpr std::chrono::nanoseconds kFolderRacy = std::chrono::seconds(2);

// Threads for a walk of a whole tree: listing folders waits on the file
// system far more than it computes, so at least 4 even on a small machine,
// and as many as it has processors up to 8.
int WalkThreads();

// `folders`, when given, receives every folder listed (filled under a lock;
// the caller reads it once the walk has returned). With `watcher`, every
// folder is watched before it is listed.
bool FsWalkParallel(const std::string& root, const ExcludeSet* excludes, bool skip_not_user_content, int threads,
                    const std::function<bool(std::vector<WalkedFile>& files)>& fn, FolderTable* folders = nullptr,
                    std::chrono::nanoseconds racy = kFolderRacy, FolderWatcher* watcher = nullptr);

// The files FsWalkParallel would report now (same rules), in path order,
// made from `folders` of an earlier walk of the same root with the same
// rules: folders whose stamp did not move are not listed again, only their
// files' states are read (through the folder opened without following
// links); the others, and folders new since, are listed. `folders` is
// brought up to date, and keeps only the folders still reachable from the
// root. False (and `folders` emptied) when the root cannot be listed.
// `listed`, when given, receives how many folders were listed (the rest
// were only examined).
// With a running `watcher`, a folder it vouches for that saw no change and
// is not racy is not examined at all; every folder examined or listed is
// watched first. `check_all` examines every folder all the same (a check
// for changes no notification reports, such as writes through a shared
// memory map). `examined`, when given, receives how many folders were
// opened. `changed`, when given, receives the folders whose files may differ
// from the last pass: every folder opened, new or dropped (no longer
// reachable from the root); with `out` null no file list is made.
struct RewalkWatch {
  FolderWatcher* watcher = nullptr;
  bool check_all = false;
  int64_t* examined = nullptr;
  std::vector<std::string>* changed = nullptr;
};
bool FsRewalk(const std::string& root, const ExcludeSet* excludes, bool skip_not_user_content, int threads,
              FolderTable* folders, std::vector<WalkedFile>* out, std::chrono::nanoseconds racy = kFolderRacy,
              int64_t* listed = nullptr, const RewalkWatch& watch = {});

// Calls `fn` for every file the rules let through of the folders that are
// reachable from the root ("") of `folders`, in path order (byte order of
// the whole path). `reached`, when given, receives those folders.
void FilesInPathOrder(const FolderTable& folders,
                      const std::function<void(const std::string& folder, const FolderFile& file)>& fn,
                      std::unordered_map<std::string, char>* reached = nullptr);

// The regular files directly in one folder below root (one level), with
// their states; links and folders are skipped.
void ListFilesIn(const std::string& root, std::string_view rel_dir,
                 const std::function<void(std::string_view name, const FsEntry&)>& fn);

// Identity of a file where the platform has one.
bool FileIdentity(const FileState& st, uint64_t* dev, uint64_t* ino);

// Resolves symbolic links of an absolute path; the path itself when that
// fails.
std::string ResolveLinks(const std::string& path);

}  // namespace changes
