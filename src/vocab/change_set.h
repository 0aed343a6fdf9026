// A task's attributed file changes as sent to the gateway (result, live diff)
// and kept in a workspace checkpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fast.h"

namespace vocab {

struct FileChange {
  std::string path;
  int added = 0;
  int deleted = 0;
  std::string hunk;
  bool binary = false;
  std::string hash;
  int64_t size = 0;
  std::string mtime;  // UTC, whole seconds, trailing Z
  std::string artifact_note;
  bool attributed = false;
  std::string baseline_note;
};

struct ChangeSet {
  // Absent (written as null) when no list was made, always so when unavailable.
  std::optional<std::vector<FileChange>> files;
  int added = 0;
  int deleted = 0;
  std::string unavailable;
  bool truncated = false;
  bool artifacts_truncated = false;
  int external_count = 0;
  std::vector<std::string> external_paths;
  int concurrent_count = 0;
  std::vector<std::string> concurrent_paths;
  int outside_count = 0;
  std::vector<std::string> outside_paths;
  std::string attribution_note;
  std::string reconciliation;

  // A set that says why none could be computed.
  static ChangeSet Unavailable(std::string why);
};

base::Json ToJson(const FileChange& f);
base::Json ToJson(const ChangeSet& c);
base::Error FromJson(base::JsonView j, FileChange* out);
base::Error FromJson(base::JsonView j, ChangeSet* out);

}  // namespace vocab
