// The records of a local eligibility verdict: why one Runtime kind sits out
// a task, and the verdict on one task.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "selection/rank.h"
#include "vocab/perm.h"

namespace selection {

// Why one kind sits out one task. A kind gets at most one per verdict.
struct SkipReason {
  std::string Kind;
  std::string Stage;  // "eligibility" or "capability"
  std::string Class;
  std::string Detail;
  std::optional<base::Time> RetryAfter;  // only for reasons that heal by themselves
  std::string Recovery;
};

struct LocalVerdict {
  std::string pick;         // the kind that can take the task now
  std::string authBlocked;  // first candidate installed but not logged in
  std::string preferred;    // lower-cased preferred kind
  bool employeeUnknown = false;
  bool pinnedOnly = false;
  std::vector<SkipReason> skips;
  std::vector<std::string> candidates;
  std::vector<vocab::PermKey> required;
  std::vector<std::string> noted;
  std::vector<std::string> capable;
  std::string execPermsNote;
  std::vector<std::string> notes;
  RoutingDecision ranking;

  // A kind can take the task, one is only not logged in, or the task's
  // employee is pinned to one kind.
  bool Claimable() const { return !pick.empty() || !authBlocked.empty() || pinnedOnly; }
  // At least one skip heals by itself (it carries a retry time).
  bool SelfHealing() const;
};

}  // namespace selection
