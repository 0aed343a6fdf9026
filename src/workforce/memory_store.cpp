/*
 * Holds records in a map by id, with a second index from subject to ids, and decides whether a new
 * record may stand beside the verified facts already present. Put runs Validate, fills in status
 * and creation time, applies the assumption rule, then the conflict rule, and stores through
 * Insert. The list queries walk the map, so their results are copies in id order.
 */
#include "workforce/memory_store.h"

#include <algorithm>

#include "base/quote.h"
#include "workforce/skill.h"
#include "workforce/text.h"

namespace workforce {

// Built on the first call and kept until the program ends, so callers may hold the reference.
const std::vector<std::string>& MemoryTypes() {
  static const std::vector<std::string> t = {"FACT",       "VERIFIED_FACT", "DECISION",  "ASSUMPTION",
                                             "HYPOTHESIS", "FAILED_ATTEMPT", "CONSTRAINT", "PREFERENCE",
                                             "CHECKPOINT", "EVIDENCE_REFERENCE"};
  return t;
}

bool MemoryTypeValid(std::string_view type) {
  const auto& t = MemoryTypes();
  return std::find(t.begin(), t.end(), type) != t.end();
}

// An unknown or empty authority ranks lowest instead of failing. Apart from the minimum in
// Validate, only the order of the values matters.
int AuthorityStrength(std::string_view a) {
  if (a == kAuthorityMainAgent) return 40;
  if (a == "user") return 35;
  if (a == "authoritative_doc") return 25;
  if (a == "sub_agent_self_report") return 15;
  return 5;
}

// Reports the first problem found, in the order id, type, subject, then the extra demands on a
// verified fact.
base::Error Validate(const MemoryRecord& rec) {
  if (TrimSpace(rec.ID).empty()) return base::Error::New("zovadu1: 记忆缺 id");
  if (!MemoryTypeValid(rec.Type)) return KindError(kErrUnknownMemoryType, "zovadu1: 未知的记忆种类", base::Quote(rec.Type));
  if (TrimSpace(rec.Subject).empty()) return base::Error::New("zovadu1: 记忆缺 subject —— 没有它就检测不出冲突");
  if (rec.Type == kVerifiedFact) {
    if (TrimSpace(rec.EvidenceRef).empty()) {
      return KindError(kErrVerifiedFactNeedsEvidence, "zovadu1: VERIFIED_FACT 必须带 evidence_ref", rec.ID);
    }
    // 15 is the strength of sub_agent_self_report, which therefore just passes; unknown
    // authorities, at 5, do not.
    if (AuthorityStrength(rec.Authority) < 15) {
      return base::Error::New("zovadu1: " + rec.ID + " 是 VERIFIED_FACT 但 authority=" + rec.Authority + " 太弱");
    }
  }
  return {};
}

void MemoryStore::Insert(MemoryRecord rec) {
  auto it = records_.find(rec.ID);
  if (it == records_.end()) {
    by_subject_[rec.Subject].push_back(rec.ID);
    // The key needs its own copy, because rec is moved into the value together with its ID.
    std::string id = rec.ID;
    records_.emplace(std::move(id), std::move(rec));
  } else {
    it->second = std::move(rec);
  }
}

// Returns the first active verified fact on the same subject with a different statement, or null.
// Types other than the three named here are never in conflict.
const MemoryRecord* MemoryStore::ConflictingVerified(const MemoryRecord& rec) const {
  if (rec.Type != kVerifiedFact && rec.Type != kFact && rec.Type != kDecision) return nullptr;
  auto ids = by_subject_.find(rec.Subject);
  if (ids == by_subject_.end()) return nullptr;
  std::string_view stmt = TrimSpace(rec.Statement);
  for (const auto& id : ids->second) {
    // A record cannot contradict itself, so a fact may be put again under its id with a new
    // statement.
    if (id == rec.ID) continue;
    auto it = records_.find(id);
    if (it == records_.end()) continue;
    const MemoryRecord& c = it->second;
    if (c.Type == kVerifiedFact && c.Status == kMemoryActive && TrimSpace(c.Statement) != stmt) return &c;
  }
  return nullptr;
}

base::Error MemoryStore::Put(MemoryRecord rec) {
  if (base::Error err = Validate(rec)) return err;
  if (rec.Status.empty()) rec.Status = kMemoryActive;
  if (rec.CreatedAt.IsZero()) rec.CreatedAt = now_();

  if (rec.Type == kVerifiedFact && !rec.Supersedes.empty()) {
    auto it = records_.find(rec.Supersedes);
    if (it != records_.end() && it->second.Type == kAssumption) {
      // Validate has already refused blank evidence for this type, so the comparison with the
      // assumption's own reference decides.
      if (TrimSpace(rec.EvidenceRef).empty() || rec.EvidenceRef == it->second.EvidenceRef) {
        return KindError(kErrAssumptionNeedsNewEvidence, "zovadu1: ASSUMPTION 不能自动升级为 VERIFIED_FACT，必须有新证据",
                         it->second.ID + " → " + rec.ID);
      }
    }
  }

  if (const MemoryRecord* c = ConflictingVerified(rec)) {
    bool new_evidence = !TrimSpace(rec.EvidenceRef).empty() && rec.EvidenceRef != c->EvidenceRef;
    bool stronger = AuthorityStrength(rec.Authority) > AuthorityStrength(c->Authority);
    bool later = !rec.VerifiedAt.IsZero() && !c->VerifiedAt.IsZero() && c->VerifiedAt.Before(rec.VerifiedAt);
    // New evidence is required either way. "user" (35) then beats "authoritative_doc" (25); at
    // equal strength both verification times must be set and the new one strictly later.
    if (new_evidence && (stronger || later)) {
      // c points into the map and is const, so the status changes on a copy that Insert writes
      // back under the same id.
      MemoryRecord old = *c;
      old.Status = kMemorySuperseded;
      rec.Supersedes = old.ID;
      Insert(std::move(old));
    } else {
      // Built before rec is moved away, as it needs rec.ID. The losing record is still stored, so
      // Conflicts can list it.
      std::string detail = rec.ID + " 与 " + c->ID + " 冲突";
      rec.Status = kMemoryConflict;
      Insert(std::move(rec));
      return KindError(kErrConflictsWithVerifiedFact, "zovadu1: 与已验证事实冲突，且新结论的证据不够强", detail);
    }
  }
  Insert(std::move(rec));
  return {};
}

// The pointer refers to the stored record itself: inserting other ids leaves it valid, while
// replacing this id changes what it shows.
const MemoryRecord* MemoryStore::Find(const std::string& id) const {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second;
}

bool MemoryStore::Get(const std::string& id, MemoryRecord* out) const {
  const MemoryRecord* r = Find(id);
  if (r == nullptr) return false;
  *out = *r;
  return true;
}

std::vector<MemoryRecord> MemoryStore::ByType(std::string_view type) const {
  std::vector<MemoryRecord> out;
  for (const auto& [id, r] : records_) {
    if (r.Type == type && r.Status == kMemoryActive) out.push_back(r);
  }
  return out;
}

std::vector<MemoryRecord> MemoryStore::Conflicts() const {
  std::vector<MemoryRecord> out;
  for (const auto& [id, r] : records_) {
    if (r.Status == kMemoryConflict) out.push_back(r);
  }
  return out;
}

std::vector<MemoryRecord> MemoryStore::All() const {
  std::vector<MemoryRecord> out;
  out.reserve(records_.size());
  for (const auto& [id, r] : records_) out.push_back(r);
  return out;
}

}  // namespace workforce
