// The records the executor writes into a workspace's memory store (the
// store itself, its files and its rules belong to the workforce layer): typed
// memory records and per-task resume checkpoints.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timefmt.h"

namespace executor {

struct MemoryRecord {
  std::string id;
  std::string type;  // FACT, VERIFIED_FACT, FAILED_ATTEMPT, DECISION
  std::string subject;
  std::string statement;
  std::string authority;
  std::string source_id;
  std::string evidence_ref;
  base::Time created_at;
  base::Time verified_at;  // zero when not verified
  std::string status;
};

// A resume checkpoint of the memory store (not the gateway's resume record).
struct MemoryCheckpoint {
  std::string task_id;
  std::string phase;
  std::string source_revision;
  std::string build_identity;
  std::vector<std::string> completed;
  std::vector<std::string> remaining;
  std::vector<std::string> blockers;
  std::vector<std::string> artifacts;
  std::string next_action;
  base::Time created_at;  // the zero time when not given
};

// JSON keys task_id, phase, source_revision, build_identity, completed,
// remaining, blockers, artifacts (left out when empty), next_action,
// created_at.
base::Json ToJson(const MemoryCheckpoint& c);
base::Error FromJson(const base::Json& j, MemoryCheckpoint* out);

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
