// Listing a folder's entries without following symbolic links, for walks
// that must stay inside the tree they start in. A folder below an open one
// is opened without following a link anywhere on the way (on Linux through
// openat2 where the kernel has it, else with no link at the last element).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/entry_kind.h"
#include "platform/dir_watch.h"
#include "platform/file.h"

namespace platform {

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
};

// Whether the folder `path` (links followed) can be listed: it is opened
// and its first entry read. Kind "not_found" when it is missing. On a file
// system that does not answer this waits as long as the system does.
base::Error CheckListable(const std::string& path);
// One entry of a block of a folder's entries (OpenDir::ReadBlock).
struct DirBlockEntry {
  const char* name = nullptr;  // ends with a NUL; valid until the block is read again
  EntryKind kind = EntryKind::kOther;
  // False when the listing did not say what the entry is (some file
  // systems): StatEntry tells.
  bool kind_known = true;
  // The entry's facts when the listing itself gave them (Windows), as
  // StatEntry would; null otherwise.
  const FileInfo* info = nullptr;
};

// A buffer that a folder's entries are read into, a large block at a time
// (a folder of a few thousand names in one or two reads). Keep one per
// thread and reuse it: it is not small.
class DirBlock {
 public:
  DirBlock();
  ~DirBlock();
  DirBlock(const DirBlock&) = delete;
  DirBlock& operator=(const DirBlock&) = delete;
  // The next entry of the block last read, "." and ".." passed over; false
  // when the block is used up.
  bool Next(DirBlockEntry* e);

 private:
  friend class OpenDir;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class OpenDir {
 public:
  OpenDir();
  ~OpenDir();
  OpenDir(OpenDir&&) noexcept;
  OpenDir& operator=(OpenDir&&) noexcept;

  // The folder at `path`; a link as its last element is not followed
  // unless `follow` says so.
  static base::Result<OpenDir> Open(const std::string& path, Follow follow = Follow::kNoLinks);
  // The folder entry `name` of this folder, no link followed.
  base::Result<OpenDir> Child(std::string_view name) const;
  // Makes the folder `name` in this folder with the permission bits `mode`
  // (less the file-creation mask); kind "exists" when the name is taken.
  base::Error MakeChild(std::string_view name, std::uint32_t mode) const;
  // Opens the file `name` of this folder as File::Open does, never through
  // a link (kind "link").
  base::Result<File> OpenFile(std::string_view name, OpenMode how, std::uint32_t mode = 0600) const;
  // Every entry but "." and "..", in no particular order; a link is a link
  // whatever it points at.
  base::Error List(std::vector<DirEntry>* out) const;

  // What the entry `name` is; a link is described itself.
  base::Result<FileInfo> Stat(std::string_view name) const;
  // What the symbolic link `name` points at, as written in it.
  base::Result<std::string> ReadLink(std::string_view name) const;
  // Makes the symbolic link `name` holding `target` as given; kind "exists"
  // when the name is taken. Windows: a folder link when `target`, read from
  // this folder, names a folder now; making links needs the privilege (or
  // developer mode), else kind "permission".
  base::Error MakeLink(std::string_view name, const std::string& target) const;
  // Gives the file `name` of this folder the further name `link_name` in
  // the folder `to`; a link at `name` is not followed. Kind "exists" when
  // `link_name` is taken.
  base::Error HardLink(std::string_view name, const OpenDir& to, std::string_view link_name) const;
  // Renames the entry `from` to `to`, both of this folder, replacing what
  // `to` names (a link there is replaced, never followed).
  base::Error Rename(std::string_view from, std::string_view to) const;
  // Removes the file or link `name` (never a folder).
  base::Error Remove(std::string_view name) const;
  // Flushes the folder's entries to the disk, so that a rename into it
  // outlives a crash. Windows, where a folder cannot be flushed: Rename
  // writes its change through before it returns, and this does nothing.
  base::Error Sync() const;
  // For walks of whole trees (safe from several threads at once, except
  // ReadBlock on one folder):
  //
  // The folder `rel` below this one ("/"-separated names, none empty, "."
  // or ".."), no link followed anywhere on the way (kind "link").
  base::Result<OpenDir> Below(const std::string& rel) const;
  // The file `rel` below this one, opened as File::Open does, no link
  // followed anywhere on the way.
  base::Result<File> OpenFileBelow(const std::string& rel, OpenMode how) const;
  // Reads the next block of entries into `block` (what it held is
  // replaced), from where the last read of this folder stopped; false once
  // every entry was read.
  base::Result<bool> ReadBlock(DirBlock* block) const;
  // What the entry `name` is, a link itself (not followed); false when it
  // cannot be examined. Waits for no remote file system's fresh answer and
  // mounts nothing.
  bool StatEntry(const char* name, FileInfo* out) const;
  // What the folder itself is.
  base::Result<FileInfo> Info() const;
  // The folder, for a watch of its entries.
  DirRef Ref() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
