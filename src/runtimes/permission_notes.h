// Where each permission tier lands on each Runtime's command line (and what
// was tried before), and which Runtime kinds reach their own model service
// over the network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace runtimes {

// The note for kind + "/" + tier ("codex/push"); empty when none. The key
// is used exactly as given.
std::string PermissionLandingNote(std::string_view kind, std::string_view tier);
// Every key of the table, sorted.
std::vector<std::string> PermissionLandingNoteKeys();

// The explanation of one tier of one kind: "命令行落点：" + landing +
// "；档位理由：" + reason, then "。" and the landing note when the table
// has one.
std::string PermissionEnforcementExplanation(std::string_view kind, std::string_view tier, std::string_view landing,
                                             std::string_view reason);

// Kinds known to reach their own model service.
const std::vector<std::string>& OwnNetworkRuntimeKinds();
// Trimmed and lower-cased: empty reaches nothing; every other kind (known,
// user-declared or generic) reaches its own model service.
bool RuntimeNeedsOwnNetwork(std::string_view kind);
// The sentence the executor shows each round when the OS boundary is on,
// the kind reaches its own network and neither web nor push is granted;
// empty otherwise.
std::string WebBoundaryHeadsUp(std::string_view kind, const std::vector<std::string>& grantedTiers, bool boundaryOn);

}  // namespace runtimes
