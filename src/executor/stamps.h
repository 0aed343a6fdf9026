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

// The rules a scan follows: the fingerprint rules (every user file) or the
// artifact rules (build outputs and packages stay in view).
enum class ScanRules { kFull, kArtifacts };

// One scan of the workspace for a run's evidence.
struct WorkspaceScan {
  std::optional<Scan> stamps;  // none: the scan failed or ran over its budget
  std::string fingerprint;     // of `stamps`
  std::string note;            // why it was skipped when it ran over its budget
};

}  // namespace executor
