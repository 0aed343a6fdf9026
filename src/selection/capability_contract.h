// A Runtime judged by the permission contract its adapter can put on its
// command line, without running it: can it be held read-only, can it
// enforce the exec tier, does it honour the credential deny boundary. Used
// to reorder candidates after one lost a task, and to prefer Runtimes
// whose native read channel is proven closed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtimes/adapter.h"
#include "selection/os_boundary_probe.h"
#include "vocab/scoped_perms.h"

namespace selection {

struct RuntimeCapabilities {
  bool readOnly = false;
  bool execEnforceable = false;
  bool denyEnforceable = false;
  // Not weaker in any of the three flags than `other`.
  bool AtLeast(const RuntimeCapabilities& other) const;
};

struct CapabilityContract {
  RuntimeCapabilities caps;
  bool registered = false;
};

// `boundary`: whether the OS boundary confines the run (empty: it does not).
RuntimeCapabilities CapabilitiesOf(const runtimes::RuntimeAdapter& adapter, const OsBoundaryFn& boundary);
// The contract of a registered kind (trimmed, lower-cased), made from a
// fresh adapter; not registered for an unknown kind or a row without one.
CapabilityContract CapabilityContractOf(std::string_view kind, const OsBoundaryFn& boundary);

bool ExecEnforceableFor(const runtimes::RuntimeAdapter& adapter);
// The kind reads files through the shell (codex).
bool ReadRequiresExecFor(std::string_view kind);

using ContractOf = std::function<CapabilityContract(std::string_view kind)>;
// Candidates reordered after `lost` kinds lost the task: the untried kinds
// at least as strong as the first lost one first, then the other untried
// kinds, then the lost ones; unchanged when nothing applies.
std::vector<std::string> PlanFallback(const std::vector<std::string>& candidates, const std::vector<std::string>& lost,
                                      const ContractOf& contractOf);

struct CredentialDenyVerdict {
  std::string verdict;    // CAPABLE or CAPABILITY_INCOMPATIBLE
  std::string mechanism;  // runtime_deny_list, os_boundary or none
  std::string reason;
};
// `adapter` may be null; `boundary` is asked only when the adapter's deny
// list does not settle it (empty: no boundary).
CredentialDenyVerdict CredentialDenyVerdictFor(const runtimes::RuntimeAdapter* adapter, const OsBoundaryFn& boundary,
                                               const vocab::ScopedPerms& scope);

struct BoundaryClosed {
  bool closed = false;
  std::string reason;  // empty when closed
};
// Whether the kind's native read channel is proven closed.
BoundaryClosed CredentialBoundaryClosedFor(std::string_view kind);

}  // namespace selection
