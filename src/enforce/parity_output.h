// The parity view of the `runtimes` command: the tier-enforcement matrix of
// this machine (text with its legend and the state of the OS boundary, or
// compact JSON).
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "enforce/parity.h"
#include "enforce/sandbox_plan.h"

namespace enforce {

// The output for a computed table and the facts of this machine.
// `os`: whether the OS boundary is in force, and its description or why not.
base::Error WriteParityOutputWith(const std::vector<RuntimeParity>& table, bool json,
                                  const std::pair<bool, std::string>& os, const OuterBoundary& outer,
                                  const BoundaryAvailability& available, std::ostream& out);
// The same with this machine's table and facts.
base::Error WriteParityOutput(const HostParity& parity, bool json, std::ostream& out);

}  // namespace enforce
