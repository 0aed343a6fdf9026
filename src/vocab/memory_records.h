// The records of a workspace's memory store (the `.marrowbay` folder in the
// project folder): typed memory records and per-task resume checkpoints.
// The executor writes them and the workforce layer keeps them under its
// rules; both hold the same record.
#pragma once

#include <string>
#include <vector>

#include "base/timefmt.h"

namespace vocab {

struct MemoryRecord {
  std::string ID;
  std::string Type;  // FACT, VERIFIED_FACT, FAILED_ATTEMPT, DECISION, ...
  std::string Scope;
  std::string Subject;
  std::string Statement;
  std::string Authority;
  std::string SourceID;
  std::string EvidenceRef;
  std::string SourceRevision;
  std::string BuildIdentity;
  base::Time CreatedAt;   // zero: set by the store's put
  base::Time VerifiedAt;  // zero: absent
  std::string Supersedes;
  std::string Status;  // empty: ACTIVE once put
};

// A per-task resume record of the memory store (not the gateway's resume
// checkpoint).
struct MemoryCheckpoint {
  std::string TaskID;
  std::string Phase;
  std::string SourceRevision;
  std::string BuildIdentity;
  std::vector<std::string> Completed;
  std::vector<std::string> Remaining;
  std::vector<std::string> Blockers;
  std::vector<std::string> Artifacts;
  std::string NextAction;
  base::Time CreatedAt;  // zero: now
  // The result post of a conclusion the gateway never got (compact JSON),
  // kept so that it can be sent again; empty: none. Key
  // "undelivered_result", left out when empty.
  std::string UndeliveredResult;
};

}  // namespace vocab
