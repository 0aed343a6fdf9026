// The parity view of the `runtimes` command: the tier-enforcement matrix of
// this machine (text with its legend and the state of the OS boundary, or
// compact JSON).
#pragma once

#include <iosfwd>
#include <vector>

#include "base/error.h"
#include "enforce/parity.h"
#include "enforce/sandbox_plan.h"
#include "selection/os_boundary_probe.h"

namespace enforce {

// The output for a computed table and the facts of this machine.
base::Error WriteParityOutputWith(const std::vector<RuntimeParity>& table, bool json,
                                  const selection::OsBoundaryState& os, const OuterBoundary& outer,
                                  const BoundaryAvailability& available, std::ostream& out);
// The same with this machine's table and facts.
base::Error WriteParityOutput(bool json, std::ostream& out);

}  // namespace enforce
