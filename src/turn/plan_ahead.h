// The OS boundary plan of a turn, worked out while the turn's permission
// record is read: for the grants that the last turn in the same workspace
// read, and taken only when the grants read now are exactly those. Any
// other scope gets a plan of its own, worked out once the one made ahead is
// over, so that no plan for other grants is handed on after it.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "executor/service_types.h"
#include "vocab/scoped_perms.h"

namespace turn {

class BoundaryPlanAhead {
 public:
  using Plan = std::pair<executor::BoundaryPlan, std::string>;
  using PlanFn = std::function<Plan(const vocab::ScopedPerms&)>;

  // `guess` holds the task id, workspace and employee role of the turn; its
  // grants are replaced by those the last turn in that workspace read. No
  // plan is made ahead without such a turn, without a workspace, or when
  // `guess` is empty (the role is not known before the grants).
  BoundaryPlanAhead(PlanFn plan, std::optional<vocab::ScopedPerms> guess);
  // Waits for a plan still being made.
  ~BoundaryPlanAhead();
  BoundaryPlanAhead(const BoundaryPlanAhead&) = delete;
  BoundaryPlanAhead& operator=(const BoundaryPlanAhead&) = delete;

  // The plan for `scope`, being made on a worker: the one made ahead when
  // it was made for this very scope, else a new one. Remembers the scope's
  // grants for the next turn in its workspace. Called once.
  std::future<Plan> For(const vocab::ScopedPerms& scope);

  // Whether a plan was started ahead (for tests).
  bool StartedAhead() const { return guess_.has_value(); }

  // Forgets the grants of every workspace (for tests).
  static void ForgetAll();

 private:
  PlanFn plan_;
  std::optional<vocab::ScopedPerms> guess_;
  std::future<Plan> ahead_;
};

}  // namespace turn
