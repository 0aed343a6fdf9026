// Install planning and install gates: the exact steps an install of a tool
// would take on this machine (nothing is run), and the gate every step must
// pass. No gate means every step is refused.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provision/records.h"

namespace provision {

// Allows an action (no error) or refuses it (the error's text is the reason
// shown to the user). An empty function is "no gate": refusal.
using InstallGate = std::function<base::Error(const InstallAction&)>;

// A gate that allows every action: only for a person who runs the install
// at the machine.
InstallGate HumanConsentGate();

// The refusal when no gate was passed (kind "no_gate").
base::Error NoGateError(const std::string& tool);

// (result, proceed): an empty result and true when the gate allows.
std::pair<BootstrapResult, bool> GateCheck(const InstallGate& gate, const InstallAction& action);

// The steps in the order the bootstrap tries them.
base::Result<std::vector<InstallAction>> PlannedActions(std::string_view name);

struct PackageManagerAction {
  std::string command;
  std::string level;
  bool found = false;
};
PackageManagerAction PackageManagerActionFor(const EnvEntry& entry);
// winget / choco on Windows; the distribution's manager, else Homebrew on
// Linux; Homebrew elsewhere. "" when there is none.
std::string PackageManagerCommand(const EnvEntry& entry);

}  // namespace provision
