// The permission arguments of a Runtime's command line for the tiers
// granted to the device and the task, with notes on what they do and do
// not enforce; and the small helpers the executor uses while preparing a
// run (need labels, why a session cannot be resumed, the danger needs, and
// whether a hard boundary covers each needed deletion).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "enforce/sandbox_plan.h"
#include "runtimes/adapter.h"
#include "vocab/perm_args.h"
#include "vocab/scoped_perms.h"
#include "vocab/task_parts.h"

namespace enforce {

using PermArgs = vocab::PermArgs;

// Fails (no arguments) when the scope contradicts itself.
base::Result<PermArgs> BuildPermArgs(const runtimes::RuntimeAdapter& adapter, const vocab::ScopedPerms& scoped);

// The display label of each need's tier, in order, duplicates kept.
std::vector<std::string> PermLabelsOf(const std::vector<vocab::CapabilityNeed>& needs);
// Why a saved session is not resumed.
std::string ResumeGapReason(const runtimes::RuntimeAdapter& adapter, std::string_view otherTaskSession);
std::vector<vocab::CapabilityNeed> DangerNeedsIn(const std::vector<vocab::CapabilityNeed>& needs);

struct DeletionCoverage {
  vocab::HardBoundaryFact fact;
  std::vector<vocab::CapabilityNeed> uncovered;
  std::vector<std::string> reasons;  // one per uncovered need
  bool empty = true;                 // no needs were given: not even the fact was asked
};
// Whether a hard boundary stops each needed deletion. `os_boundary` (in
// force, and its description; OsBoundaryActive on this host) is asked only
// when there are needs; deny arguments that cover the run cover every need;
// "~" in targets is the user's home folder.
DeletionCoverage HardBoundaryCoverageFor(const SandboxPlan* plan, bool denyArgsCover,
                                         const std::vector<vocab::CapabilityNeed>& needs,
                                         const std::function<std::pair<bool, std::string>()>& os_boundary);

// "~" and "~/..." onto the home folder (blank or unknown: unchanged); the
// path is trimmed.
std::string ExpandHomePath(std::string_view path, std::string_view home);
std::string ExpandHomePath(std::string_view path);

}  // namespace enforce
