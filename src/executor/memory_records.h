// What the executor reads and writes of a workspace's memory store (the
// store itself, its files and its rules belong to the workforce layer).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timefmt.h"
#include "vocab/memory_records.h"

namespace executor {

using MemoryRecord = vocab::MemoryRecord;
using MemoryCheckpoint = vocab::MemoryCheckpoint;

// JSON keys task_id, phase, source_revision, build_identity, completed,
// remaining, blockers, artifacts (left out when empty), next_action,
// created_at.
base::Json ToJson(const MemoryCheckpoint& c);

// The statements of the store's active records that a resumed turn reads.
struct MemorySections {
  std::vector<std::string> verified;
  std::vector<std::string> decisions;
  std::vector<std::string> failed;
};

// What one put of records into the store came to.
struct MemoryPutResult {
  base::Error load_error;  // the store was not read whole: nothing was written
  std::vector<base::Error> put_errors;
  bool changed = false;
  base::Error save_error;
};

}  // namespace executor
