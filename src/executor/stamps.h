// A workspace scan as the turn keeps it: each file's size and modification
// time by its path relative to the project folder ("/" separated).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vocab/file_stamps.h"

namespace executor {

using FileStamp = vocab::FileStamp;
using Scan = vocab::StampTable;

// One scan of the workspace for a run's evidence. The table is shared, not
// copied, with the run's activity.
struct WorkspaceScan {
  std::shared_ptr<const Scan> stamps;  // none: the scan failed or ran over its budget
  // `stamps` come from a walk of the workspace folder that never followed
  // a link: each folder was opened below the one above it without
  // following one, and only regular files were stamped.
  bool link_free = false;
  // Whether a file came, went, or changed its size or modification time
  // since `before`; both hold stamps.
  bool MovedSince(const WorkspaceScan& before) const { return stamps != before.stamps && *stamps != *before.stamps; }
};

// The workspace under both rule sets, from one walk: the fingerprint rules
// (every user file) and the artifact rules (build outputs and packages stay
// in view).
struct WorkspaceScans {
  WorkspaceScan full;
  WorkspaceScan artifacts;
  std::string note;  // why they were skipped when the walk ran over its budget
  // What the walk saw and left out of `artifacts` (folders and files its
  // rules pass over, links, what it could not read), relative paths in byte
  // order; and the wall clock before it began (ns since the epoch).
  std::shared_ptr<const std::vector<std::string>> left_out;
  int64_t started_at = 0;
};

// A wait of at most `max_wait` for the scans being taken beside; nothing
// when there are none or they are not there by then.
using ScansWait = std::function<std::optional<WorkspaceScans>(std::chrono::milliseconds max_wait)>;

}  // namespace executor
