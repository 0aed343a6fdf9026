// A device's working state as handed to another device of the workspace:
// one entry per file with its content key, size and state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fast.h"

namespace vocab {

struct FileEntry {
  std::string path;  // relative to the workspace root, forward slashes
  std::string hash;  // empty for a deleted file
  int64_t size = 0;
  std::string status;  // "untracked", "modified" or "deleted"
  std::string skipped;
  bool chunked = false;
  std::string chunk_plan;
};

struct FileManifestPayload {
  std::string baseline_kind;  // "git_commit" or "none"
  std::string commit_sha;
  bool dirty = false;
  std::vector<FileEntry> files;  // sorted by path
  bool truncated = false;
  int64_t total_bytes = 0;
};

base::Json ToJson(const FileEntry& e);
base::Json ToJson(const FileManifestPayload& m);
base::Error FromJson(base::JsonView j, FileEntry* out);
base::Error FromJson(base::JsonView j, FileManifestPayload* out);

}  // namespace vocab
