// The granted tiers of one task run (in memory only).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vocab/perm.h"

namespace vocab {

struct ScopedPerms {
  std::string TaskID;
  GrantedTiers Device;  // granted on the device for good
  GrantedTiers Task;    // granted for this task only
  std::string Workspace;
  std::string EmployeeRole;
  // A child task's permission ceiling (none for other tasks): grants read
  // again during the run are narrowed to it.
  std::optional<std::vector<std::string>> ParentCeiling;

  // Task grants need a task id; the danger tier is never a task grant.
  base::Error Validate() const;
  // Device tiers granted, plus task tiers granted except danger (each true).
  GrantedTiers Effective() const;
  // Tiers granted for the task and not on the device, in tier order.
  std::vector<PermKey> FromTask() const;
};

// The one error value for a task-level danger grant, so that callers can
// recognise it (Error::Is(kDangerNotPerTaskKind)).
inline constexpr const char* kDangerNotPerTaskKind = "danger_not_per_task";
base::Error ErrDangerNotPerTask();

}  // namespace vocab
