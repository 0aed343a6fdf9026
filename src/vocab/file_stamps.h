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
  bool operator==(const FileStamp&) const = default;
};
using StampTable = std::map<std::string, FileStamp>;

}  // namespace vocab
