// A folder held open so that every path below it is reached one name at a
// time without following a symbolic link: a link planted anywhere below the
// folder (by another device's files, a Runtime or a faulty peer) can never
// lead a read or a write outside it. Writes go to a part file beside the
// target and replace the target by a rename, so the target holds either its
// old or its new content, never a mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/entry_kind.h"

namespace platform {

struct BeneathEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
  int64_t size = 0;  // regular files only
  uint32_t mode = 0;  // permission bits
};

// A regular file opened for reading.
class BeneathReader {
 public:
  BeneathReader();
  ~BeneathReader();
  BeneathReader(BeneathReader&&) noexcept;
  BeneathReader& operator=(BeneathReader&&) noexcept;
  // Up to `n` bytes; 0 at the end.
  base::Result<std::size_t> Read(char* buf, std::size_t n);
  // Reads to the end, but never more than `limit` bytes into `out` (which
  // is replaced). `more` tells whether bytes were left past the limit.
  base::Error ReadAll(std::size_t limit, std::string* out, bool* more);

 private:
  friend class Beneath;
  // The file's size as it stands; none when it cannot be told.
  std::optional<std::size_t> SizeNow() const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A new file being written beside its target. Dropped without Commit, the
// part file is removed and the target is left as it was.
class BeneathWriter {
 public:
  BeneathWriter();
  ~BeneathWriter();
  BeneathWriter(BeneathWriter&&) noexcept;
  BeneathWriter& operator=(BeneathWriter&&) noexcept;
  base::Error Write(std::string_view data);
  // Closes the part file and renames it over the target.
  base::Error Commit();

 private:
  friend class Beneath;
  void Abandon();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The suffix of the part file written beside a target.
inline constexpr std::string_view kPartSuffix = ".marrowbay-part";

class Beneath {
 public:
  Beneath();
  ~Beneath();
  Beneath(Beneath&&) noexcept;
  Beneath& operator=(Beneath&&) noexcept;

  // Opens the folder `root` (links in `root` itself are resolved: it is the
  // user's choice). Error when it is not a folder.
  static base::Result<Beneath> Open(const std::string& root);
  // The folder's absolute path with its links resolved.
  const std::string& root() const;

  // Every `rel` below is clean: "/"-separated names, no "", "." or "..".
  // An error of kind "link" says a symbolic link stood on the way, of kind
  // "not_found" that a name on the way does not exist.

  // The entries of the folder `rel` ("" for the root), sorted by name.
  base::Result<std::vector<BeneathEntry>> List(std::string_view rel) const;
  // What `rel` is, without following a link at its end.
  base::Result<BeneathEntry> Stat(std::string_view rel) const;
  // Opens a regular file for reading (never blocks on a pipe).
  base::Result<BeneathReader> OpenRead(std::string_view rel) const;
  // Starts a new file for `rel`: the missing folders on the way are made
  // with `dir_mode`; the part file is made with `file_mode` (less the
  // process's file-creation mask), or with the permission bits of the
  // regular file it will replace. Refused (kind "link") when the target or
  // a folder on the way is a symbolic link, and when the target is a folder;
  // a folder on the way that cannot be made or opened gives kind "folder".
  base::Result<BeneathWriter> Create(std::string_view rel, uint32_t dir_mode, uint32_t file_mode) const;
  // Removes the file or link `rel` (never a folder); a missing one is an
  // error of kind "not_found".
  base::Error Remove(std::string_view rel) const;
  // Makes the folders of `rel` that are missing, one name at a time: each
  // one made gets exactly the permission bits `dir_mode` and belongs to the
  // owner of the root folder (this process's user, or the root folder's
  // owner when this process runs as the superuser). Folders already there
  // are left as they are, but one that belongs to neither of those users is
  // refused (kind "owner"), a symbolic link (kind "link") and anything but a
  // folder (kind "not_dir") as well.
  base::Error MakeFolders(std::string_view rel, uint32_t dir_mode) const;
  // Makes every file committed below the folder so far durable, with the
  // renames that put them in place: on Linux one sync of the folder's file
  // system after all the writes (cheaper than a sync per file); on Windows
  // each file was already flushed by its Commit.
  base::Error SyncCommitted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
