// The typed memory of a workspace: records by id and by subject, with the two
// rules that keep it honest (a verified fact is not silently contradicted by
// weaker evidence; an assumption does not become a verified fact without new
// evidence). A store has no lock: one thread at a time.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "vocab/memory_records.h"

namespace workforce {

// The ten record types, in the order the memory command lists them.
const std::vector<std::string>& MemoryTypes();
bool MemoryTypeValid(std::string_view type);

inline constexpr char kFact[] = "FACT";
inline constexpr char kVerifiedFact[] = "VERIFIED_FACT";
inline constexpr char kDecision[] = "DECISION";
inline constexpr char kAssumption[] = "ASSUMPTION";
inline constexpr char kFailedAttempt[] = "FAILED_ATTEMPT";

// Strength of an authority: 40, 35, 25, 15 for the four known ones, else 5.
int AuthorityStrength(std::string_view authority);
inline constexpr char kAuthorityMainAgent[] = "main_agent_independent_verification";

inline constexpr char kMemoryActive[] = "ACTIVE";
inline constexpr char kMemorySuperseded[] = "SUPERSEDED";
inline constexpr char kMemoryConflict[] = "CONFLICT_WITH_VERIFIED_FACT";

// Error kinds callers test with Error::Is.
inline constexpr char kErrUnknownMemoryType[] = "unknown_memory_type";
inline constexpr char kErrVerifiedFactNeedsEvidence[] = "verified_fact_needs_evidence";
inline constexpr char kErrConflictsWithVerifiedFact[] = "conflicts_with_verified_fact";
inline constexpr char kErrAssumptionNeedsNewEvidence[] = "assumption_needs_new_evidence";

using MemoryRecord = vocab::MemoryRecord;
// The record's own checks: a known type, the fields its type needs.
base::Error Validate(const MemoryRecord& rec);

class MemoryStore {
 public:
  // Validates and stores under the rules. On success and on the conflict
  // failure the record is stored; on any other failure nothing changes.
  base::Error Put(MemoryRecord rec);
  // Stores by id without any check (loading uses this).
  void Insert(MemoryRecord rec);

  const MemoryRecord* Find(const std::string& id) const;
  bool Get(const std::string& id, MemoryRecord* out) const;
  // ACTIVE records of exactly that type, by id.
  std::vector<MemoryRecord> ByType(std::string_view type) const;
  std::vector<MemoryRecord> Conflicts() const;
  std::vector<MemoryRecord> All() const;
  size_t size() const { return records_.size(); }

  // Clock used by Put for a record without a creation time.
  void SetClockForTest(base::Time (*now)()) { now_ = now; }

 private:
  const MemoryRecord* ConflictingVerified(const MemoryRecord& rec) const;

  std::map<std::string, MemoryRecord> records_;
  std::map<std::string, std::vector<std::string>> by_subject_;
  base::Time (*now_)() = &base::Time::Now;
};

}  // namespace workforce
