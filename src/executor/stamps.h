// A workspace scan as the turn keeps it: each file's size and modification
// time by its path relative to the project folder ("/" separated).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace executor {

struct FileStamp {
  int64_t size = 0;
  int64_t mtime = 0;
  bool operator==(const FileStamp&) const = default;
};
using Scan = std::map<std::string, FileStamp>;

// One scan of the workspace for a run's evidence.
struct WorkspaceScan {
  std::optional<Scan> stamps;  // none: the scan failed or ran over its budget
  std::string fingerprint;     // of `stamps`
};

// The workspace under both rule sets, from one walk: the fingerprint rules
// (every user file) and the artifact rules (build outputs and packages stay
// in view).
struct WorkspaceScans {
  WorkspaceScan full;
  WorkspaceScan artifacts;
  std::string note;  // why they were skipped when the walk ran over its budget
};

}  // namespace executor
