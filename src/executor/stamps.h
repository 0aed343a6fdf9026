// A workspace scan as the turn keeps it: each file's size and modification
// time by its path relative to the project folder ("/" separated).
#pragma once

#include <memory>
#include <string>

#include "vocab/file_stamps.h"

namespace executor {

using FileStamp = vocab::FileStamp;
using Scan = vocab::StampTable;

// One scan of the workspace for a run's evidence. The table is shared, not
// copied, with the run's activity.
struct WorkspaceScan {
  std::shared_ptr<const Scan> stamps;  // none: the scan failed or ran over its budget
  std::string fingerprint;             // of `stamps`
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
