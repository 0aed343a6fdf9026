// git's index file read in-process: each entry's path, stage, mode and the
// stat data git compares with the file in the work tree. Only what can be
// read with certainty is given back: versions 2, 3 and 4 with a SHA-1
// checksum that matches; an index that splits itself over a shared file
// ("link"), holds sparse folders ("sdir"), carries any other extension git
// requires readers to understand, or marks entries assume-valid,
// skip-worktree or intent-to-add is refused, as are object names that are
// not SHA-1 and an index written without its checksum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace changes {

struct GitIndexEntry {
  std::string path;  // from the top of the work tree, "/" separated
  uint32_t ctime_s = 0, ctime_ns = 0;
  uint32_t mtime_s = 0, mtime_ns = 0;
  uint32_t dev = 0, ino = 0;
  uint32_t mode = 0;  // 0100644, 0100755, 0120000 (link) or 0160000 (gitlink)
  uint32_t uid = 0, gid = 0;
  uint32_t size = 0;  // the low 32 bits of the file's size
  int stage = 0;      // 0; 1 to 3 while a merge conflict is open
};

struct GitIndex {
  int version = 0;
  std::vector<GitIndexEntry> entries;  // in the file's order (path, then stage)
};

// The index in `bytes`; nullopt (and the reason in `why`) when it is refused.
std::optional<GitIndex> ParseGitIndex(std::string_view bytes, std::string* why = nullptr);

// The index file at `path`, read through one open descriptor, with the
// modification time of the file that was read (ns since the epoch): git
// holds an entry whose own time is not older than that as racily clean.
struct ReadIndex {
  GitIndex index;
  int64_t file_mtime = 0;
  uint64_t file_dev = 0, file_ino = 0;
  int64_t file_size = 0, file_ctime = 0;
};
std::optional<ReadIndex> ReadGitIndex(const std::string& path, std::string* why = nullptr);

}  // namespace changes
