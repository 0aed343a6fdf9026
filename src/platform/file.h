// Files named by a path: what a path is, a file opened and read or written
// through its open handle, new files and folders with unique names, and
// the few changes to names (remove, link, make a folder) that callers need
// beside them. Every file is opened so that children never inherit it.
//
// Errors name the step and the path ("open /x/y: no such file or
// directory") and carry a kind where one applies: "not_found" (the path
// or a folder on the way is missing), "exists" (a new file or link whose
// name is taken), "permission", "link" (a symbolic link where none is
// followed), "not_dir" (a folder on the way is something else).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/entry_kind.h"

namespace platform {

// What an entry of kind kOther is.
enum class SpecialFile { kNone, kFifo, kSocket, kCharDevice, kBlockDevice };

struct FileInfo {
  EntryKind kind = EntryKind::kOther;
  SpecialFile special = SpecialFile::kNone;
  std::int64_t size = 0;
  // Permission bits. Windows: 0666, or 0444 for a read-only file; folders
  // also 0111.
  std::uint32_t mode = 0;
  // Last change of the content, in nanoseconds since 1970-01-01 UTC.
  std::int64_t mtime_ns = 0;
  // Last change of the content or of the entry's own facts (mode, names,
  // links), likewise.
  std::int64_t ctime_ns = 0;
  // The file's identity on its volume: the same pair is the same file.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Names the file has (hard links).
  std::uint64_t links = 1;
  // The owning user's id; 0 on Windows.
  std::uint32_t owner = 0;

  bool SameFile(const FileInfo& o) const { return device == o.device && inode == o.inode; }
};

enum class Follow { kLinks, kNoLinks };

// What `path` is; with kNoLinks a link at its end is described itself.
base::Result<FileInfo> StatPath(const std::string& path, Follow follow = Follow::kLinks);

// Whether `path` is a folder (with kNoLinks: itself, not a link to one).
bool IsFolder(const std::string& path, Follow follow = Follow::kLinks);

// What an entry is, in words for people ("命名管道（FIFO）", "目录", ...).
std::string FileTypeWords(const FileInfo& info);

// No open waits on a pipe or a device put where a file was expected.
enum class OpenMode {
  kRead,       // an existing file, for reading
  kWrite,      // an existing file, for writing from its start; content kept
  kTruncate,   // for writing, made when missing, emptied when there
  kAppend,     // for writing at its end, made when missing
  kCreateNew,  // a new file for writing; kind "exists" when the name is taken
  kReadWrite,  // for reading and writing, made when missing (lock files)
  kAppendExisting,  // for writing at its end; never made (kind "not_found")
};

class File {
 public:
  File() = default;
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path`. A file that is made gets the permission bits `mode`
  // (less the process's file-creation mask on POSIX). With kNoLinks a
  // link as the last element is refused (kind "link").
  static base::Result<File> Open(const std::string& path, OpenMode how, Follow follow = Follow::kLinks,
                                 std::uint32_t mode = 0600);

  bool ok() const;
  // Up to `n` bytes from the current offset; 0 at the end. Interrupted
  // reads are retried.
  base::Result<std::size_t> Read(char* buf, std::size_t n);
  // Up to `n` bytes from `offset`, leaving the current offset alone.
  base::Result<std::size_t> ReadAt(char* buf, std::size_t n, std::int64_t offset);
  // Writes all of `data` at the current offset (the end for kAppend).
  base::Error Write(std::string_view data);
  // Flushes the content to the disk.
  base::Error Sync();
  base::Error Truncate(std::int64_t size);
  base::Error Seek(std::int64_t offset);
  base::Result<FileInfo> Info() const;
  // Sets the permission bits exactly (no file-creation mask). Windows: the
  // read-only attribute follows the owner's write bit.
  base::Error SetMode(std::uint32_t mode);
  // Closes the file now; the error of the close (a deferred write error).
  base::Error Close();
  // The descriptor (POSIX) or HANDLE value (Windows) while open, else -1.
  std::intptr_t native() const { return native_; }
  // The path it was opened with.
  const std::string& path() const { return path_; }

  // Takes over a descriptor (POSIX) or HANDLE value (Windows) this process
  // holds open; `name` stands for its path in errors.
  static File Adopt(std::intptr_t native, std::string name) { return File(native, std::move(name)); }

 private:
  File(std::intptr_t native, std::string path) : native_(native), path_(std::move(path)) {}
  std::intptr_t native_ = -1;
  std::string path_;
};

// A new file with a unique name "<dir>/<prefix><six random characters>
// <suffix>", mode 0600, open for reading and writing; its name is path().
base::Result<File> MakeTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix = {});
// A new folder with a unique name "<dir>/<prefix><six random characters>",
// mode 0700 (the user's alone); its path.
base::Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix);

// Makes one folder (its parent must exist) with the permission bits `mode`
// (less the file-creation mask); kind "exists" when the name is taken.
base::Error MakeDir(const std::string& path, std::uint32_t mode = 0700);
// Makes a named pipe (FIFO). Windows has none in its file system: an error
// of kind "unsupported".
base::Error MakeFifo(const std::string& path, std::uint32_t mode = 0600);
// Removes a file or link (never a folder).
base::Error RemoveFile(const std::string& path);
// Gives the file `existing` the further name `link_path`; kind "exists"
// when that name is taken.
base::Error HardLink(const std::string& existing, const std::string& link_path);
// The absolute path of `path` with every link and "."/".." resolved; the
// file must exist.
base::Result<std::string> RealPath(const std::string& path);
// What the symbolic link `path` points at, as written in it.
base::Result<std::string> ReadLink(const std::string& path);

}  // namespace platform
