// A file's size and modification time, and a table of them by path relative
// to the folder walked ("/" separated): what a walk of the workspace
// records, read by the turn's evidence and by the change tracking alike.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vocab {

struct FileStamp {
  int64_t size = 0;
  int64_t mtime = 0;  // ns since the epoch
  // When the file's inode last changed (content, mode, links), ns since the
  // epoch; 0 when the walk did not say. Not part of the comparison: a file
  // counts as changed when its size or modification time moved.
  int64_t ctime = 0;
  // The file's inode number and its type and permission bits; 0 when the
  // walk did not say. Not compared either.
  uint64_t ino = 0;
  uint32_t mode = 0;
  bool operator==(const FileStamp& o) const { return size == o.size && mtime == o.mtime; }
};
using StampTable = std::map<std::string, FileStamp>;

}  // namespace vocab
