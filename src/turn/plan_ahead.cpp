#include "turn/plan_ahead.h"

#include <map>
#include <mutex>

namespace turn {
namespace {

struct Grants {
  vocab::GrantedTiers device, task;
};

struct LastGrants {
  std::mutex mu;
  std::map<std::string, Grants> by_workspace;
};

LastGrants& Last() {
  static LastGrants* l = new LastGrants;  // read by turns until exit
  return *l;
}

bool SameScope(const vocab::ScopedPerms& a, const vocab::ScopedPerms& b) {
  return a.TaskID == b.TaskID && a.Workspace == b.Workspace && a.EmployeeRole == b.EmployeeRole &&
         a.Device == b.Device && a.Task == b.Task;
}

}  // namespace

BoundaryPlanAhead::BoundaryPlanAhead(PlanFn plan, std::optional<vocab::ScopedPerms> guess) : plan_(std::move(plan)) {
  if (!plan_ || !guess || guess->Workspace.empty()) return;
  {
    std::lock_guard<std::mutex> lock(Last().mu);
    auto it = Last().by_workspace.find(guess->Workspace);
    if (it == Last().by_workspace.end()) return;
    guess->Device = it->second.device;
    guess->Task = it->second.task;
  }
  guess_ = std::move(guess);
  ahead_ = std::async(std::launch::async, [plan = plan_, scope = *guess_] { return plan(scope); });
}

BoundaryPlanAhead::~BoundaryPlanAhead() {
  if (ahead_.valid()) ahead_.wait();
}

std::future<BoundaryPlanAhead::Plan> BoundaryPlanAhead::For(const vocab::ScopedPerms& scope) {
  if (!scope.Workspace.empty()) {
    std::lock_guard<std::mutex> lock(Last().mu);
    Last().by_workspace[scope.Workspace] = Grants{scope.Device, scope.Task};
  }
  if (guess_ && ahead_.valid() && SameScope(*guess_, scope)) return std::move(ahead_);
  // A plan for other grants is over before this one is made: the plan that
  // the services of the run are told about is the last one made.
  if (ahead_.valid()) ahead_.wait();
  ahead_ = {};
  if (!plan_) return {};
  return std::async(std::launch::async, [plan = plan_, scope] { return plan(scope); });
}

void BoundaryPlanAhead::ForgetAll() {
  std::lock_guard<std::mutex> lock(Last().mu);
  Last().by_workspace.clear();
}

}  // namespace turn
